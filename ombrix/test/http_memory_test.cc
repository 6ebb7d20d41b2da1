// The HTTP client's memory over many requests on reused handles, counted through libcurl's
// own allocator hooks: what a controller running for months would accumulate.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "http.h"
#include "test_server.h"

namespace ombrix {
namespace {

// Number of blocks libcurl currently holds. It is atomic because libcurl may allocate from more
// than one thread.
std::atomic<long> gLive{0};

void* CountedMalloc(size_t n) {
  void* p = std::malloc(n);
  if (p) ++gLive;
  return p;
}
void CountedFree(void* p) {
  // Freeing null is legal and must not lower the count.
  if (p) --gLive;
  std::free(p);
}
void* CountedRealloc(void* p, size_t n) {
  void* q = std::realloc(p, n);
  // Only growing from null creates a block; resizing an existing one leaves the count unchanged.
  if (!p && q) ++gLive;
  return q;
}
char* CountedStrdup(const char* s) {
  char* p = strdup(s);
  if (p) ++gLive;
  return p;
}
void* CountedCalloc(size_t n, size_t size) {
  void* p = std::calloc(n, size);
  if (p) ++gLive;
  return p;
}

TEST(HTTPClientMemory, RequestsOnReusedHandlesDoNotAccumulate) {
  // The hooks take effect only if libcurl has not been initialised yet.
  ASSERT_EQ(curl_global_init_mem(CURL_GLOBAL_DEFAULT, CountedMalloc, CountedFree, CountedRealloc,
                                 CountedStrdup, CountedCalloc),
            CURLE_OK);
  testing::TestServer s;
  s.OnRequest([](const testing::Request&) {
    return testing::Reply{200, R"({"x":{}})", "application/json", {{"Set-Cookie", "k=v; Path=/"}}};
  });
  detail::HTTPClient http(false, detail::ProxyEnv{});
  auto round = [&](int n) {
    for (int i = 0; i < n; ++i) {
      auto r = http.Do(i % 2 == 0, s.URL(), "command=listZones");
      ASSERT_TRUE(r);
      ASSERT_EQ(r->status, 200);
    }
  };
  // These rounds let connections, cookies and caches settle before the baseline is taken.
  round(10);
  if (gLive.load() == 0) GTEST_SKIP() << "libcurl was initialised before this test, its allocations are not seen";
  const long before = gLive.load();
  round(300);
  // A leak of one block per request would add 300, far above this allowance.
  EXPECT_LT(gLive.load() - before, 20) << "live libcurl allocations grew by " << gLive.load() - before
                                       << " over 300 requests";
}

}  // namespace
}  // namespace ombrix
