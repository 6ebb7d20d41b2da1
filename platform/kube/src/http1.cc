#include "http1.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>

#include <openssl/evp.h>
#include <zlib.h>

namespace kube::internal {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kMaxIdleConnections = 64;
constexpr size_t kMaxHeaderBytes = 1u << 20;  // status line and headers of one reply
constexpr size_t kReadSize = 16384;

bool IEquals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Whether the comma-separated list holds `token` (without regard to case).
bool HasToken(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    size_t comma = list.find(',');
    if (IEquals(Trim(list.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

const char* Env(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? v : nullptr;
}

// Whether libcurl could send requests to `host` through a proxy named in the environment (it
// reads "<scheme>_proxy", "HTTPS_PROXY", "all_proxy" and "ALL_PROXY", minus "no_proxy").
// Entries of "no_proxy" beyond "*", names and domain suffixes count as not matching.
bool ProxyMayApply(std::string_view scheme, std::string host) {
  bool any = scheme == "https" ? Env("https_proxy") || Env("HTTPS_PROXY") : Env("http_proxy") != nullptr;
  any = any || Env("all_proxy") || Env("ALL_PROXY");
  if (!any) return false;
  const char* no = Env("no_proxy");
  if (!no) no = Env("NO_PROXY");
  if (!no) return true;
  if (host.size() > 1 && host.front() == '[') host = host.substr(1, host.size() - 2);
  std::string_view list(no);
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view e = Trim(list.substr(0, comma));
    if (e == "*") return false;
    while (!e.empty() && e.front() == '.') e.remove_prefix(1);
    if (!e.empty() && (IEquals(host, e) ||
                       (host.size() > e.size() && host[host.size() - e.size() - 1] == '.' &&
                        IEquals(std::string_view(host).substr(host.size() - e.size()), e))))
      return false;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return true;
}

// Decompresses a gzip body; false when it is not valid gzip data or (`too_large`) its output
// would outgrow `max`, whatever step of inflating ends the stream. The output grows a step at a
// time; the trailer's length (modulo 2^32, no more than inflating the input could give) sizes it
// at once, as a hint only: a body past 4 GiB or a false trailer grows it as needed.
bool Gunzip(std::string_view in, std::string& out, size_t max, bool& too_large) {
  constexpr size_t kStep = 64u << 10;
  constexpr size_t kMaxRatio = 1032;  // of deflate
  z_stream z{};
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return false;
  out.clear();
  if (in.size() >= 18) {
    const auto* t = reinterpret_cast<const unsigned char*>(in.data() + in.size() - 4);
    const size_t told = size_t{t[0]} | size_t{t[1]} << 8 | size_t{t[2]} << 16 | size_t{t[3]} << 24;
    out.reserve(std::min({told, max, in.size() * kMaxRatio}) + 1);  // + 1: room to end the stream
  }
  std::string_view rest = in;  // not yet handed to inflate
  int rc = Z_OK;
  while (rc == Z_OK) {
    if (z.avail_in == 0 && !rest.empty()) {
      const size_t n = std::min<size_t>(rest.size(), std::numeric_limits<uInt>::max());
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(rest.data()));
      z.avail_in = static_cast<uInt>(n);
      rest.remove_prefix(n);
    }
    // Room for a step: what is reserved, else a new step; at most one byte past the bound.
    const size_t used = out.size();
    size_t room = out.capacity() > used ? std::min(out.capacity() - used, kStep) : kStep;
    if (max - used < room) room = max - used + 1;
    ReserveWithin(out, used + room, max + 1);
    out.resize(used + room);
    z.next_out = reinterpret_cast<Bytef*>(out.data() + used);
    z.avail_out = static_cast<uInt>(room);
    rc = inflate(&z, Z_NO_FLUSH);
    out.resize(used + room - z.avail_out);
    if (out.size() > max) {
      too_large = true;
      break;
    }
  }
  inflateEnd(&z);
  return !too_large && rc == Z_STREAM_END && z.avail_in == 0 && rest.empty();
}

}  // namespace

void ReserveWithin(std::string& s, size_t size, size_t bound) {
  const size_t cap = s.capacity();
  if (size <= cap) return;
  size_t want = 2 * cap;
  if (want > bound && size <= bound) want = bound;
  want = std::max(want, size);
  // A new string takes the capacity asked for; reserve() on this one may double it instead.
  std::string grown;
  grown.reserve(want);
  grown.append(s);
  s.swap(grown);
}

void ConfigureTls(CURL* easy, const TLSClientConfig& tls) {
  if (tls.insecure) {
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  // Blobs are copied by the handle.
  if (!tls.ca_data.empty()) {
    struct curl_blob ca{const_cast<char*>(tls.ca_data.data()), tls.ca_data.size(), CURL_BLOB_COPY};
    curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &ca);
  } else if (!tls.ca_file.empty()) {
    curl_easy_setopt(easy, CURLOPT_CAINFO, tls.ca_file.c_str());
  }
  // A client certificate or key: PEM text given inline, else a file.
  auto pem = [easy](const std::string& data, const std::string& file, CURLoption blob_opt,
                    CURLoption type_opt, CURLoption file_opt) {
    if (!data.empty()) {
      struct curl_blob blob{const_cast<char*>(data.data()), data.size(), CURL_BLOB_COPY};
      curl_easy_setopt(easy, blob_opt, &blob);
      curl_easy_setopt(easy, type_opt, "PEM");
    } else if (!file.empty()) {
      curl_easy_setopt(easy, file_opt, file.c_str());
    }
  };
  pem(tls.cert_data, tls.cert_file, CURLOPT_SSLCERT_BLOB, CURLOPT_SSLCERTTYPE, CURLOPT_SSLCERT);
  pem(tls.key_data, tls.key_file, CURLOPT_SSLKEY_BLOB, CURLOPT_SSLKEYTYPE, CURLOPT_SSLKEY);
}

// A connection libcurl made: its multi handle keeps it (and must stay for curl_easy_send and
// curl_easy_recv to find it).
struct Http1Client::Conn {
  CURLM* multi = curl_multi_init();
  CURL* easy = curl_easy_init();
  curl_socket_t sock = CURL_SOCKET_BAD;
  bool added = false;
  std::unique_ptr<char[]> buf;  // the read buffer of its exchanges, kept between them
  size_t cap = 0;
  ~Conn() {
    if (added) curl_multi_remove_handle(multi, easy);
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
  }
};

namespace {


// Inflates a gzip body piece by piece.
class Inflater {
 public:
  Inflater() { ok_ = inflateInit2(&z_, 16 + MAX_WBITS) == Z_OK; }
  ~Inflater() { if (ok_) inflateEnd(&z_); }
  // Hands the output of `in` to `out`; false on data that is not gzip.
  template <typename Out>
  bool Feed(std::string_view in, Out&& out) {
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z_.avail_in = static_cast<uInt>(in.size());
    while (ok_ && !done_ && z_.avail_in > 0) {
      char buf[16384];
      z_.next_out = reinterpret_cast<Bytef*>(buf);
      z_.avail_out = sizeof(buf);
      int rc = inflate(&z_, Z_NO_FLUSH);
      if (rc != Z_OK && rc != Z_STREAM_END) return false;
      done_ = rc == Z_STREAM_END;
      if (sizeof(buf) > z_.avail_out && !out(std::string_view(buf, sizeof(buf) - z_.avail_out))) return true;
    }
    return ok_ && z_.avail_in == 0;
  }
  bool Done() const { return done_; }

 private:
  z_stream z_{};
  bool ok_ = false;
  bool done_ = false;
};

// Where the bytes of an exchange go and come from.
class Wire {
 public:
  virtual ~Wire() = default;
  // Sends what it can of `data` now (`n` bytes); CURLE_AGAIN when nothing can go yet.
  virtual CURLcode Send(std::string_view data, size_t& n) = 0;
  // Reads what is there, up to `n` bytes (`got` 0 at the end of the stream); CURLE_AGAIN when
  // nothing is.
  virtual CURLcode Recv(char* p, size_t n, size_t& got) = 0;
  // Waits until the wire is ready for `events` (POLLIN or POLLOUT).
  virtual CURLcode Wait(short events) = 0;
};

// A connection's socket, until a deadline, a silence longer than `silence` (when set) or the
// end of a context.
class SocketWire final : public Wire {
 public:
  SocketWire(Http1Client::Conn& c, const base::Context& ctx, Clock::time_point deadline,
             std::chrono::milliseconds silence)
      : c_(c), ctx_(ctx), deadline_(deadline), silence_(silence) {}

  CURLcode Send(std::string_view data, size_t& n) override {
    n = 0;
    CURLcode rc = curl_easy_send(c_.easy, data.data(), data.size(), &n);
    return rc == CURLE_OK || rc == CURLE_AGAIN ? rc : Fail(rc);
  }
  CURLcode Recv(char* p, size_t n, size_t& got) override {
    got = 0;
    CURLcode rc = curl_easy_recv(c_.easy, p, n, &got);
    return rc == CURLE_OK || rc == CURLE_AGAIN ? rc : Fail(rc);
  }
  // Waits until the socket is ready for `events`, the deadline passes, the silence has lasted
  // too long or the context is done (its cancellation shuts the socket down, which ends the poll).
  CURLcode Wait(short events) override {
    Clock::time_point end = deadline_;
    if (silence_.count() > 0) end = std::min(end, Clock::now() + silence_);
    for (;;) {
      int ms = -1;
      if (end != Clock::time_point::max()) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now()).count();
        if (left <= 0) return Fail(CURLE_OPERATION_TIMEDOUT);
        ms = static_cast<int>(std::min<long long>(left, INT_MAX));
      }
      struct pollfd p{c_.sock, events, 0};
      int n = ::poll(&p, 1, ms);
      if (ctx_.Done()) return CURLE_ABORTED_BY_CALLBACK;
      if (n > 0) return CURLE_OK;
      if (n < 0 && errno != EINTR) return CURLE_RECV_ERROR;
    }
  }

 private:
  CURLcode Fail(CURLcode rc) const { return ctx_.Done() ? CURLE_ABORTED_BY_CALLBACK : rc; }

  Http1Client::Conn& c_;
  const base::Context& ctx_;
  Clock::time_point deadline_;
  std::chrono::milliseconds silence_;
};

// Bytes in memory, handed over at most `piece` at a time, every other read and write finding
// nothing ready first: the reply reader without a socket.
class MemoryWire final : public Wire {
 public:
  MemoryWire(std::string_view in, size_t piece) : in_(in), piece_(std::max<size_t>(piece, 1)) {}
  CURLcode Send(std::string_view data, size_t& n) override {
    n = 0;
    if ((again_ = !again_)) return CURLE_AGAIN;
    n = std::min(data.size(), piece_);
    return CURLE_OK;
  }
  CURLcode Recv(char* p, size_t n, size_t& got) override {
    got = 0;
    if ((again_ = !again_)) return CURLE_AGAIN;
    got = std::min({n, piece_, in_.size()});
    if (got > 0) std::memcpy(p, in_.data(), got);
    in_.remove_prefix(got);
    return CURLE_OK;
  }
  CURLcode Wait(short) override { return CURLE_OK; }

 private:
  std::string_view in_;
  size_t piece_;
  bool again_ = false;
};

// One exchange on one connection. Reads the reply into `resp`, or hands a 2xx body to `on_data`
// as it arrives; `reusable` tells whether the connection may carry the next request. A body
// kept whole (not a 2xx stream) larger than `max_body` ends it with CURLE_FILESIZE_EXCEEDED;
// one within it grows (ReserveWithin) to no more capacity than `max_body`, raw or inflated.
class Exchange {
 public:
  using OnData = std::function<bool(std::string_view)>;
  Exchange(Wire& w, std::unique_ptr<char[]>& buf, size_t& cap, bool head, const OnData* on_data, size_t max_body)
      : w_(w), head_(head), on_data_(on_data), max_body_(max_body), buf_(buf), cap_(cap) {}
  ~Exchange() {
    if (cap_ > 4 * kReadSize) {  // grown for a long line: not kept
      buf_.reset();
      cap_ = 0;
    }
  }

  CURLcode Run(std::string_view request, Response& resp) {
    if (CURLcode rc = Send(request); rc != CURLE_OK) return rc;
    return ReadReply(resp);
  }
  // The reply alone, the request having gone.
  CURLcode Read(Response& resp) { return ReadReply(resp); }
  bool written() const { return written_; }
  bool received() const { return received_; }
  bool reusable() const { return reusable_; }
  bool streaming() const { return streaming_; }
  bool stopped() const { return stopped_; }

 private:
  CURLcode Send(std::string_view data) {
    while (!data.empty()) {
      size_t n = 0;
      CURLcode rc = w_.Send(data, n);
      if (n > 0) written_ = true;
      if (rc == CURLE_AGAIN) {
        if (CURLcode w = w_.Wait(POLLOUT); w != CURLE_OK) return w;
        continue;
      }
      if (rc != CURLE_OK) return rc;
      data.remove_prefix(n);
    }
    return CURLE_OK;
  }

  // Reads up to `n` bytes into `p`, waiting when none are there; `got` 0 at the end of the stream.
  // After a short read (or the request) the socket holds nothing yet: it is waited for first.
  CURLcode Recv(char* p, size_t n, size_t& got) {
    for (;;) {
      if (drained_) {
        if (CURLcode w = w_.Wait(POLLIN); w != CURLE_OK) return w;
      }
      got = 0;
      CURLcode rc = w_.Recv(p, n, got);
      drained_ = rc == CURLE_AGAIN;
      if (drained_) continue;
      if (rc != CURLE_OK) return rc;
      if (got > 0) received_ = true;
      drained_ = got < n;
      return CURLE_OK;
    }
  }

  std::string_view Unread() const { return std::string_view(buf_.get() + pos_, len_ - pos_); }
  void Consume(size_t n) {
    pos_ += n;
    if (pos_ == len_) pos_ = len_ = 0;
  }

  // Appends what arrives to the read buffer; `eof` at the end of the stream.
  CURLcode More(bool& eof) {
    // Room for a read: the unread rest moves to the front first, and the buffer grows only when
    // that rest itself is large (a long line).
    if (cap_ - len_ < kReadSize / 2 && pos_ > 0) {
      std::memmove(buf_.get(), buf_.get() + pos_, len_ - pos_);
      len_ -= pos_;
      pos_ = 0;
    }
    if (cap_ - len_ < kReadSize / 2) {
      size_t cap = std::max(cap_ * 2, kReadSize);
      auto grown = std::make_unique_for_overwrite<char[]>(cap);
      if (len_ > 0) std::memcpy(grown.get(), buf_.get(), len_);
      buf_ = std::move(grown);
      cap_ = cap;
    }
    size_t got = 0;
    CURLcode rc = Recv(buf_.get() + len_, cap_ - len_, got);
    len_ += got;
    eof = rc == CURLE_OK && got == 0;
    return rc;
  }

  CURLcode Cut() const { return received_ ? CURLE_PARTIAL_FILE : CURLE_GOT_NOTHING; }

  // The next line of the head or of a chunk frame, without its line end.
  CURLcode Line(std::string_view& line) {
    size_t scan = 0;
    for (;;) {
      std::string_view unread = Unread();
      size_t nl = unread.find('\n', scan);
      if (nl != std::string_view::npos) {
        line = unread.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        pos_ += nl + 1;  // the line stays valid until the next read
        return CURLE_OK;
      }
      if (unread.size() > kMaxHeaderBytes) return CURLE_WEIRD_SERVER_REPLY;
      scan = unread.size();
      bool eof = false;
      if (CURLcode rc = More(eof); rc != CURLE_OK) return rc;
      if (eof) return Cut();
    }
  }

  // Body bytes: to the stream callback, or (inflated when need be) into the body.
  bool Deliver(std::string_view data) {
    auto put = [this](std::string_view d) {
      if (streaming_) {
        if (!(*on_data_)(d)) stopped_ = true;
        return !stopped_;
      }
      if (!on_data_ || body_->size() < kMaxErrorBody) {
        ReserveWithin(*body_, body_->size() + d.size(), max_body_);
        body_->append(d);
      }
      return true;
    };
    if (inflater_) return inflater_->Feed(data, put);
    return put(data);
  }

  // `n` bytes of the body. Kept whole without an inflater, they are read straight into the body.
  CURLcode Body(size_t n) {
    if (!on_data_ && !inflater_) {
      std::string& out = *body_;
      std::string_view have = Unread().substr(0, n);
      ReserveWithin(out, out.size() + have.size(), max_body_);
      out.append(have);
      Consume(have.size());
      size_t end = out.size() + (n - have.size());
      while (out.size() < end) {
        size_t used = out.size();
        const size_t step = std::min<size_t>(end - used, 1u << 20);  // a false length: not at once
        ReserveWithin(out, used + step, max_body_);
        out.resize(used + step);
        size_t got = 0;
        CURLcode rc = Recv(out.data() + used, out.size() - used, got);
        out.resize(used + got);
        if (rc != CURLE_OK) return rc;
        if (got == 0) return CURLE_PARTIAL_FILE;
      }
      return CURLE_OK;
    }
    while (n > 0) {
      if (pos_ == len_) {
        bool eof = false;
        if (CURLcode rc = More(eof); rc != CURLE_OK) return rc;
        if (eof) return CURLE_PARTIAL_FILE;
      }
      std::string_view have = Unread().substr(0, n);
      Consume(have.size());
      n -= have.size();
      if (!Deliver(have)) return stopped_ ? CURLE_WRITE_ERROR : CURLE_BAD_CONTENT_ENCODING;
    }
    return CURLE_OK;
  }

  CURLcode ReadReply(Response& resp) {
    // The status line; interim 1xx replies are skipped.
    long status = 0;
    bool http10 = false;
    for (;;) {
      std::string_view line;
      if (CURLcode rc = Line(line); rc != CURLE_OK) return rc;
      // "HTTP/1.x NNN[ reason]"
      if (line.size() < 12 || line.substr(0, 7) != "HTTP/1." || !std::isdigit(static_cast<unsigned char>(line[7])) ||
          line[8] != ' ' || (line.size() > 12 && line[12] != ' '))
        return CURLE_WEIRD_SERVER_REPLY;
      auto [end, ec] = std::from_chars(line.data() + 9, line.data() + 12, status);
      if (ec != std::errc() || end != line.data() + 12 || status < 100) return CURLE_WEIRD_SERVER_REPLY;
      http10 = line[7] == '0';
      resp.headers.clear();
      if (CURLcode rc = ReadHeaders(resp); rc != CURLE_OK) return rc;
      if (status >= 200 || status == 101) break;
    }
    resp.status = status;
    streaming_ = on_data_ && status >= 200 && status < 300;

    auto header = [&](const char* name) -> const std::string* {
      auto it = resp.headers.find(name);
      return it == resp.headers.end() ? nullptr : &it->second;
    };
    const std::string* connection = header("connection");
    bool keep = status != 101 && (http10 ? connection && HasToken(*connection, "keep-alive")
                                         : !(connection && HasToken(*connection, "close")));
    const std::string* encoding = header("content-encoding");
    bool gzip = encoding && (IEquals(*encoding, "gzip") || IEquals(*encoding, "x-gzip"));
    if (encoding && !gzip && !IEquals(*encoding, "identity")) return CURLE_BAD_CONTENT_ENCODING;
    const bool bodyless = head_ || status == 204 || status == 304 || status < 200;
    // A whole body is inflated at the end; a streamed one as it comes.
    std::string raw;
    body_ = gzip && !on_data_ ? &raw : &resp.body;
    if (gzip && on_data_ && !bodyless) inflater_.emplace();

    if (bodyless) {
      // nothing follows the head
    } else if (const std::string* te = header("transfer-encoding"); te && HasToken(*te, "chunked")) {
      if (CURLcode rc = ReadChunks(); rc != CURLE_OK) return rc;
    } else if (const std::string* cl = header("content-length")) {
      size_t n = 0;
      auto [end, ec] = std::from_chars(cl->data(), cl->data() + cl->size(), n);
      if (ec != std::errc() || end != cl->data() + cl->size()) return CURLE_WEIRD_SERVER_REPLY;
      if (!streaming_ && n > max_body_) return CURLE_FILESIZE_EXCEEDED;
      // Room for all of it at once: a false length takes address space, but only the bytes
      // that come take memory.
      if (!on_data_) ReserveWithin(*body_, body_->size() + n, max_body_);
      if (CURLcode rc = Body(n); rc != CURLE_OK) return rc;
    } else {
      // The body runs to the end of the stream.
      keep = false;
      for (;;) {
        std::string_view have = Unread();
        Consume(have.size());
        // Only the bytes within the bound go on, so that which failure a body past its bound
        // meets (undecodable or too large) does not depend on how its bytes came in reads.
        bool past = false;
        if (!streaming_) {
          const size_t room = max_body_ - taken_;
          past = have.size() > room;
          if (past) have = have.substr(0, room);
          taken_ += have.size();
        }
        if (!have.empty() && !Deliver(have)) return stopped_ ? CURLE_WRITE_ERROR : CURLE_BAD_CONTENT_ENCODING;
        if (past) return CURLE_FILESIZE_EXCEEDED;
        bool eof = false;
        if (CURLcode rc = More(eof); rc != CURLE_OK) return rc;
        if (eof) break;
      }
    }
    if (inflater_ && !inflater_->Done()) return CURLE_BAD_CONTENT_ENCODING;
    // Bytes past the reply: the stream is out of step.
    reusable_ = keep && pos_ == len_;
    if (gzip && !on_data_) {
      bool too_large = false;
      if (!Gunzip(raw, resp.body, max_body_, too_large))
        return too_large ? CURLE_FILESIZE_EXCEEDED : CURLE_BAD_CONTENT_ENCODING;
    }
    return CURLE_OK;
  }

  // Header lines up to the empty one: names lower-cased, values trimmed, the last of a name kept.
  CURLcode ReadHeaders(Response& resp) {
    for (size_t total = 0;;) {
      std::string_view line;
      if (CURLcode rc = Line(line); rc != CURLE_OK) return rc;
      if (line.empty()) return CURLE_OK;
      if ((total += line.size()) > kMaxHeaderBytes) return CURLE_WEIRD_SERVER_REPLY;
      size_t colon = line.find(':');
      if (colon == 0 || colon == std::string_view::npos) return CURLE_WEIRD_SERVER_REPLY;
      std::string name(line.substr(0, colon));
      for (auto& ch : name) {
        if (ch == ' ' || ch == '\t') return CURLE_WEIRD_SERVER_REPLY;
        ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      }
      resp.headers[std::move(name)].assign(Trim(line.substr(colon + 1)));
    }
  }

  CURLcode ReadChunks() {
    for (;;) {
      std::string_view line;
      if (CURLcode rc = Line(line); rc != CURLE_OK) return rc;
      std::string_view digits = Trim(line.substr(0, line.find(';')));
      size_t n = 0;
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n, 16);
      if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) return CURLE_RECV_ERROR;
      if (n == 0) break;
      // A body kept whole stays within its bound; no chunk of a stream passes it either.
      if (n > max_body_ || (!streaming_ && n > max_body_ - taken_)) return CURLE_FILESIZE_EXCEEDED;
      if (!streaming_) taken_ += n;
      if (CURLcode rc = Body(n); rc != CURLE_OK) return rc;
      if (CURLcode rc = Line(line); rc != CURLE_OK) return rc;
      if (!line.empty()) return CURLE_RECV_ERROR;
    }
    // Trailers up to the empty line.
    for (;;) {
      std::string_view line;
      if (CURLcode rc = Line(line); rc != CURLE_OK) return rc;
      if (line.empty()) return CURLE_OK;
    }
  }

  static constexpr size_t kMaxErrorBody = 1u << 20;  // kept of a reply to a stream that is no 2xx

  Wire& w_;
  bool head_;
  const OnData* on_data_;
  size_t max_body_;
  size_t taken_ = 0;  // body bytes framed so far (before inflating), of a body kept whole
  std::unique_ptr<char[]>& buf_;  // read and not yet used: [pos_, len_)
  size_t& cap_;
  size_t len_ = 0, pos_ = 0;
  std::string* body_ = nullptr;
  std::optional<Inflater> inflater_;
  bool drained_ = true;  // nothing is known to be waiting on the socket
  bool written_ = false;  // a byte of the request went out
  bool received_ = false;
  bool reusable_ = false;
  bool streaming_ = false;
  bool stopped_ = false;
};

}  // namespace

CURLcode ReadReply(std::string_view bytes, size_t piece, const Http1Request& r, Response& resp, bool* reusable) {
  MemoryWire wire(bytes, piece);
  std::unique_ptr<char[]> buf;
  size_t cap = 0;
  Exchange x(wire, buf, cap, r.method == "HEAD", r.on_data, r.max_body);
  CURLcode rc = x.Read(resp);
  if (reusable) *reusable = x.reusable();
  return rc;
}

std::unique_ptr<Http1Client> Http1Client::New(const std::string& base_url, const RestConfig& config) {
  size_t sep = base_url.find("://");
  if (sep == std::string::npos) return nullptr;
  std::string scheme = base_url.substr(0, sep);
  if (scheme != "http" && scheme != "https") return nullptr;
  std::string rest = base_url.substr(sep + 3);
  size_t slash = rest.find('/');
  std::string authority = rest.substr(0, slash);
  std::string path = slash == std::string::npos ? "" : rest.substr(slash);
  if (authority.empty() || authority.find_first_of("@?#") != std::string::npos ||
      path.find_first_of("?#") != std::string::npos)
    return nullptr;
  // The host and the port; the port is left out of "Host" when it is the scheme's own.
  std::string host = authority, port;
  size_t colon = authority.rfind(':');
  if (colon != std::string::npos && authority.find(']', colon) == std::string::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (ProxyMayApply(scheme, host)) return nullptr;
  std::unique_ptr<Http1Client> c(new Http1Client());
  c->config_ = &config;
  c->base_url_ = base_url;
  c->path_prefix_ = path;
  bool default_port = port.empty() || (scheme == "https" && port == "443") || (scheme == "http" && port == "80");
  c->head_fixed_ = "Host: " + (default_port ? host : authority) + "\r\n";
  c->head_fixed_ += "User-Agent: " + config.user_agent + "\r\n";
  c->head_fixed_ += "Accept-Encoding: gzip\r\n";
  if (!config.username.empty() || !config.password.empty()) {
    std::string plain = config.username + ":" + config.password;
    std::string b64(4 * ((plain.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()),
                            reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
    b64.resize(n);
    c->basic_auth_ = "Authorization: Basic " + b64 + "\r\n";
  }
  c->share_ = curl_share_init();
  auto* self = c.get();
  curl_share_setopt(c->share_, CURLSHOPT_LOCKFUNC, +[](CURL*, curl_lock_data d, curl_lock_access, void* p) {
    static_cast<Http1Client*>(p)->share_mu_[d].lock();
  });
  curl_share_setopt(c->share_, CURLSHOPT_UNLOCKFUNC, +[](CURL*, curl_lock_data d, void* p) {
    static_cast<Http1Client*>(p)->share_mu_[d].unlock();
  });
  curl_share_setopt(c->share_, CURLSHOPT_USERDATA, self);
  curl_share_setopt(c->share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(c->share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  return c;
}

Http1Client::~Http1Client() {
  idle_.clear();  // the handles use the share
  if (share_) curl_share_cleanup(share_);
}

// A kept connection is used again only while nothing has arrived on it since its last reply:
// bytes there (a stale answer, such as a proxy's 408 before it closes) or the end of the stream
// mean it is dropped. Looks without waiting.
std::unique_ptr<Http1Client::Conn> Http1Client::TakeIdle() {
  for (;;) {
    std::unique_ptr<Conn> c;
    {
      std::lock_guard<std::mutex> g(idle_mu_);
      if (idle_.empty()) return nullptr;
      c = std::move(idle_.back());
      idle_.pop_back();
    }
    char b;
    size_t got = 0;
    if (curl_easy_recv(c->easy, &b, 1, &got) == CURLE_AGAIN) return c;
  }
}

void Http1Client::GiveBack(std::unique_ptr<Conn> c) {
  std::lock_guard<std::mutex> g(idle_mu_);
  if (idle_.size() < kMaxIdleConnections) idle_.push_back(std::move(c));
}

CURLcode Http1Client::Connect(const base::Context& ctx, Clock::time_point deadline,
                              std::unique_ptr<Conn>& out) {
  auto c = std::make_unique<Conn>();
  if (!c->multi || !c->easy) return CURLE_OUT_OF_MEMORY;
  CURL* easy = c->easy;
  curl_easy_setopt(easy, CURLOPT_SHARE, share_);
  curl_easy_setopt(easy, CURLOPT_URL, base_url_.c_str());
  curl_easy_setopt(easy, CURLOPT_CONNECT_ONLY, 1L);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));  // ALPN offers HTTP/1.1 only
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, 30000L);
  if (deadline != Clock::time_point::max()) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return CURLE_OPERATION_TIMEDOUT;
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(left));
  }
  ConfigureTls(easy, config_->tls);
  curl_multi_add_handle(c->multi, easy);
  c->added = true;
  auto waker = std::make_shared<Waker>(c->multi);
  auto reg = ctx.OnCancel([waker] { waker->Wake(); });
  CURLcode rc = CURLE_OK;
  int running = 1;
  while (true) {
    curl_multi_perform(c->multi, &running);
    if (!running) break;
    if (ctx.Done()) break;
    curl_multi_poll(c->multi, nullptr, 0, 1000, nullptr);
  }
  reg = base::Context::Registration();
  waker->Clear();
  if (ctx.Done()) return CURLE_ABORTED_BY_CALLBACK;
  int left = 0;
  while (CURLMsg* m = curl_multi_info_read(c->multi, &left)) {
    if (m->msg == CURLMSG_DONE) rc = m->data.result;
  }
  if (rc != CURLE_OK) return rc;
  if (curl_easy_getinfo(easy, CURLINFO_ACTIVESOCKET, &c->sock) != CURLE_OK || c->sock == CURL_SOCKET_BAD)
    return CURLE_COULDNT_CONNECT;
  out = std::move(c);
  return CURLE_OK;
}

CURLcode Http1Client::Do(const Http1Request& r, const base::Context& ctx, Response& resp, bool* streamed,
                          bool* stopped) {
  Clock::time_point deadline = r.deadline;
  if (auto d = ctx.Deadline()) deadline = std::min(deadline, *d);
  std::string request;
  request.reserve(256 + head_fixed_.size() + r.bearer_token.size() + r.target.size() +
                  (r.body ? r.body->size() + r.content_type.size() : 0));
  request.append(r.method).append(" ").append(path_prefix_).append(r.target).append(" HTTP/1.1\r\n");
  request += head_fixed_;
  if (!r.bearer_token.empty()) request.append("Authorization: Bearer ").append(r.bearer_token).append("\r\n");
  else request += basic_auth_;
  request += "Accept: application/json\r\n";
  if (r.body) {
    request.append("Content-Type: ").append(r.content_type).append("\r\n");
    request.append("Content-Length: ").append(std::to_string(r.body->size())).append("\r\n\r\n");
    request += *r.body;
  } else {
    request += "\r\n";
  }
  const bool head = r.method == "HEAD";
  const bool idempotent = head || r.method == "GET";
  for (int attempt = 0;; ++attempt) {
    std::unique_ptr<Conn> c = attempt == 0 ? TakeIdle() : nullptr;
    const bool reused = c != nullptr;
    if (!c) {
      if (CURLcode rc = Connect(ctx, deadline, c); rc != CURLE_OK) return rc;
    }
    resp = Response();
    CURLcode rc;
    bool reusable = false, received = false, written = false, was_stopped = false;
    {
      // The exchange uses the connection's buffer until it ends, so it ends before the
      // connection is given back or closed.
      SocketWire wire(*c, ctx, deadline, r.silence);
      Exchange x(wire, c->buf, c->cap, head, r.on_data, r.max_body);
      {
        // Cancellation ends a wait by shutting the socket down; the connection is dropped then.
        curl_socket_t sock = c->sock;
        auto reg = ctx.OnCancel([sock] { ::shutdown(sock, SHUT_RDWR); });
        rc = x.Run(request, resp);
      }
      if (streamed) *streamed = x.streaming();
      was_stopped = x.stopped();
      reusable = x.reusable();
      received = x.received();
      written = x.written();
    }
    if (stopped) *stopped = was_stopped;
    if (rc == CURLE_OK) {
      if (reusable) GiveBack(std::move(c));
      return CURLE_OK;
    }
    c.reset();
    // A request the server may have read goes again only when sending it twice does no harm.
    if (was_stopped || rc == CURLE_ABORTED_BY_CALLBACK || rc == CURLE_OPERATION_TIMEDOUT || !reused ||
        received || (written && !idempotent))
      return rc;
  }
}

}  // namespace kube::internal
