// The reply reader of the REST client's own HTTP/1.1 exchange, without a socket: the first
// byte picks how the bytes arrive (pieces of 1 to 16 bytes or all at once), the request's
// method, whether a 2xx body is streamed and whether the body bound is small; the rest is what
// the server sent. Nothing may crash, hang or grow (or take room) past the bound, and the answer
// must not depend on how the bytes were cut into reads.
#include <algorithm>
#include <string>

#include "fuzz_input.h"
#include "http1.h"

namespace {

struct Answer {
  CURLcode rc;
  kube::Response resp;
  std::string streamed;
};

Answer Read(std::string_view bytes, size_t piece, unsigned sel) {
  Answer a;
  kube::internal::Http1Request r;
  r.method = sel & 0x10 ? "HEAD" : "GET";
  std::function<bool(std::string_view)> on_data = [&](std::string_view d) {
    a.streamed.append(d);
    return true;
  };
  if (sel & 0x20) r.on_data = &on_data;
  if (sel & 0x40) r.max_body = 64;
  a.rc = kube::internal::ReadReply(bytes, piece, r, a.resp);
  if (a.rc == CURLE_OK && !r.on_data) FUZZ_CHECK(a.resp.body.size() <= r.max_body);
  // Nor does its room, but for the byte that tells it is past and a string's smallest block.
  if (!r.on_data) FUZZ_CHECK(a.resp.body.capacity() <= std::max<size_t>(r.max_body + 1, 30));
  return a;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto in = fuzz::Split(data, size);
  const size_t piece = (in.selector & 0x80) ? 1 + (in.selector & 0x0F) : in.text.size() + 1;
  const Answer cut = Read(in.text, piece, in.selector);
  const Answer whole = Read(in.text, in.text.size() + 1, in.selector);
  FUZZ_CHECK(cut.rc == whole.rc);
  FUZZ_CHECK(cut.resp.status == whole.resp.status);
  FUZZ_CHECK(cut.resp.headers == whole.resp.headers);
  if (cut.rc == CURLE_OK) {
    FUZZ_CHECK(cut.resp.body == whole.resp.body);
    FUZZ_CHECK(cut.streamed == whole.streamed);
  }
  return 0;
}
