// A program under measurement, started as a child process: its standard error is read by a
// thread that counts the lines holding given markers, and its CPU time is read from /proc.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/spawn.h"

namespace bench {

class Child {
 public:
  // Starts `argv` (argv[0] is the path) with `env` added to this process's environment; stderr
  // lines holding markers[i] are counted in Count(i), and the lines holding `keep` are kept.
  Child(std::vector<std::string> argv, std::vector<std::string> env, std::vector<std::string> markers,
        std::string keep = "")
      : markers_(std::move(markers)), counts_(markers_.size()), keep_(std::move(keep)) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    testsupport::SpawnArgs spawn(std::move(argv), env);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
    if (posix_spawn(&pid_, spawn.path(), &fa, nullptr, spawn.argv(), spawn.envp()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    reader_ = std::thread([this, fd = fds[0]] { Read(fd); });
  }
  ~Child() { Stop(); }

  bool Started() const { return pid_ > 0; }
  pid_t Pid() const { return pid_; }
  long Count(size_t i) const { return counts_[i].load(); }
  std::vector<std::string> Kept() const {
    std::lock_guard<std::mutex> g(mu_);
    return kept_;
  }
  // Whether a line holding `text` was seen (among the kept lines).
  bool Saw(const std::string& text) const {
    std::lock_guard<std::mutex> g(mu_);
    for (const auto& l : kept_)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }

  // CPU time of the process so far: the on-CPU nanoseconds of every thread it runs (exact),
  // falling back to the clock ticks of /proc/PID/stat.
  double CpuSeconds() const {
    std::string dir = "/proc/" + std::to_string(pid_) + "/task";
    double total = 0;
    bool any = false;
    if (DIR* d = opendir(dir.c_str())) {
      while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream in(dir + "/" + e->d_name + "/schedstat");
        unsigned long long ns = 0;
        if (in >> ns) {
          total += ns / 1e9;
          any = true;
        }
      }
      closedir(d);
    }
    if (any) return total;
    std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    auto p = text.rfind(')');
    if (p == std::string::npos) return 0;
    std::vector<std::string> f;
    size_t i = p + 2;
    while (i < text.size() && f.size() < 13) {
      size_t j = text.find(' ', i);
      f.push_back(text.substr(i, j - i));
      i = j == std::string::npos ? text.size() : j + 1;
    }
    if (f.size() < 13) return 0;
    return (std::atof(f[11].c_str()) + std::atof(f[12].c_str())) / static_cast<double>(sysconf(_SC_CLK_TCK));
  }

  void Stop() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      int st = 0;
      waitpid(pid_, &st, 0);
      pid_ = -1;
    }
    if (reader_.joinable()) reader_.join();
  }

 private:
  void Read(int fd) {
    std::string buf;
    char chunk[65536];
    while (true) {
      ssize_t n = read(fd, chunk, sizeof chunk);
      if (n <= 0) break;
      buf.append(chunk, static_cast<size_t>(n));
      size_t start = 0, nl;
      while ((nl = buf.find('\n', start)) != std::string::npos) {
        std::string_view line(buf.data() + start, nl - start);
        for (size_t i = 0; i < markers_.size(); ++i)
          if (line.find(markers_[i]) != std::string_view::npos) ++counts_[i];
        if (!keep_.empty() && line.find(keep_) != std::string_view::npos) {
          std::lock_guard<std::mutex> g(mu_);
          kept_.emplace_back(line);
        }
        start = nl + 1;
      }
      buf.erase(0, start);
    }
    close(fd);
  }

  std::vector<std::string> markers_;
  std::vector<std::atomic<long>> counts_;
  std::string keep_;
  mutable std::mutex mu_;  // guards kept_
  std::vector<std::string> kept_;
  pid_t pid_ = -1;
  std::thread reader_;
};

// Waits until `done` holds, polling every 20 ms, at most `limit`.
template <class F>
bool WaitUntil(F done, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

}  // namespace bench
