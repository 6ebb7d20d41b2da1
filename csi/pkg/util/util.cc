/*
 * Turns the text of an endpoint into a network name and an address, and quotes text for error
 * messages. The text is split into scheme, host and path; host and path are joined again and
 * cleaned lexically, so that a socket path written with two or three slashes gives the same
 * address. One entry point stops there, while the other goes on to remove what lies at a unix
 * socket path, which makes it a call for the side about to listen.
 */
#include "pkg/util/util.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include <unistd.h>

namespace csi::util {
namespace {

// Lexically cleans a slash-separated path (like path.Clean): drops empty and "." parts,
// resolves "..", keeps a leading "/".
std::string cleanPath(std::string_view p) {
  if (p.empty()) return ".";
  bool rooted = p.front() == '/';
  std::vector<std::string> parts;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    // The last part runs to the end of the text, so i then becomes size + 1 and ends the loop.
    if (j == std::string_view::npos) j = p.size();
    std::string part(p.substr(i, j - i));
    if (part.empty() || part == ".") {
    } else if (part == "..") {
      // A ".." cancels the part before it, but never an earlier ".." that was kept. So "a/b/../c"
      // gives "a/c", "../../a" stays as it is, and "/../a" gives "/a" because nothing lies above
      // the root.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
    } else {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += "/";
    out += parts[k];
  }
  // Reached by a relative path that cancels out, such as "a/.."; a rooted one still holds its "/".
  if (out.empty()) return ".";
  return out;
}

std::string joinPath(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return cleanPath(b);
  if (b.empty()) return cleanPath(a);
  return cleanPath(std::string(a) + "/" + std::string(b));
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out = "\"";
  // Reading bytes as unsigned keeps those from 0x80 up out of the control range, so UTF-8 text
  // passes through unchanged.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  return out + "\"";
}

base::Result<Endpoint> ParseEndpointAddress(std::string_view endpoint) {
  auto parseError = [&](const std::string& why) {
    auto cause = base::Error::New(fmt::format("parse {}: {}", Quote(endpoint), why));
    return base::Fail(base::Error::Wrap("could not parse endpoint", cause));
  };
  for (char c : endpoint) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return parseError("net/url: invalid control character in URL");
  }
  // [scheme ":"] ["//" host] path
  std::string_view scheme, rest = endpoint;
  if (auto colon = endpoint.find(':'); colon != std::string_view::npos) {
    std::string_view cand = endpoint.substr(0, colon);
    bool valid = !cand.empty() && std::isalpha(static_cast<unsigned char>(cand[0]));
    for (char c : cand) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') valid = false;
    }
    if (valid) {
      scheme = cand;
      rest = endpoint.substr(colon + 1);
    } else if (colon == 0) {
      return parseError("missing protocol scheme");
    } else if (endpoint.substr(0, colon).find('/') == std::string_view::npos) {
      return parseError("first path segment in URL cannot contain colon");
    }
  }
  std::string_view host, path = rest;
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    auto slash = rest.find('/');
    host = rest.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  std::string lower(scheme);
  // Schemes are compared in lower case, and the error below shows them that way too.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  std::string joined = joinPath(host, path);
  if (lower == "tcp") return Endpoint{"tcp", joined};
  if (lower == "unix") return Endpoint{"unix", joinPath("/", joined)};
  return base::Fail(fmt::format("unsupported protocol: {} (want unix:///path/to/socket or tcp://host:port)",
                                lower.empty() ? "none" : lower));
}

// Call this before binding, since bind fails while a file exists at the path. Calling it for an
// endpoint already being served would remove the live socket's file; ParseEndpointAddress is the
// one for just reading the address.
base::Result<Endpoint> ParseEndpoint(std::string_view endpoint) {
  auto ep = ParseEndpointAddress(endpoint);
  if (!ep) return ep;
  if (ep->network == "unix") {
    const std::string& addr = ep->address;
    if (::unlink(addr.c_str()) != 0 && errno != ENOENT) {
      // errno is saved at once because the calls below may change it.
      int err = errno;
      std::error_code ec(err, std::generic_category());
      std::string what = err == ENOTEMPTY || err == EISDIR ? "directory not empty" : std::strerror(err);
      if (err == EISDIR) {
        // A directory: remove it when empty, as a file removal of that path would.
        if (::rmdir(addr.c_str()) == 0 || errno == ENOENT) return Endpoint{"unix", addr};
        // A non-empty directory may be reported under either code, depending on the system.
        what = errno == ENOTEMPTY || errno == EEXIST ? "directory not empty" : std::strerror(errno);
      }
      auto cause = base::Error::New(fmt::format("remove {}: {}", addr, what));
      return base::Fail(base::Error::WithCause(
          fmt::format("could not remove unix domain socket {}: {}", Quote(addr), cause.Message()), cause));
    }
  }
  return ep;
}

}  // namespace csi::util
