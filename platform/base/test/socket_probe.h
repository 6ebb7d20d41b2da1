// For tests of servers that run in the test's own process: the options of the socket that the
// server accepted for a connection of ours, found among the process's descriptors.
#pragma once

#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

namespace testing_support {

// Connects to 127.0.0.1:`port` and answers whether the server's end of that connection has
// TCP_NODELAY set; nullopt when the connection fails or the server's end is not found.
inline std::optional<bool> AcceptedSocketNoDelay(int port) {
  int c = socket(AF_INET, SOCK_STREAM, 0);
  if (c < 0) return std::nullopt;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::optional<bool> answer;
  if (connect(c, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
    sockaddr_in mine{};
    socklen_t len = sizeof mine;
    getsockname(c, reinterpret_cast<sockaddr*>(&mine), &len);
    // The server accepts on a thread of its own: look until its end shows up.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!answer && std::chrono::steady_clock::now() < end) {
      DIR* d = opendir("/proc/self/fd");
      if (!d) break;
      while (dirent* e = readdir(d)) {
        int fd = std::atoi(e->d_name);
        if (e->d_name[0] == '.' || fd == c) continue;
        sockaddr_in peer{};
        socklen_t plen = sizeof peer;
        if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &plen) != 0 || peer.sin_family != AF_INET ||
            peer.sin_port != mine.sin_port || peer.sin_addr.s_addr != mine.sin_addr.s_addr)
          continue;
        int on = 0;
        socklen_t olen = sizeof on;
        if (getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &olen) == 0) answer = on != 0;
        break;
      }
      closedir(d);
      if (!answer) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  close(c);
  return answer;
}

}  // namespace testing_support
