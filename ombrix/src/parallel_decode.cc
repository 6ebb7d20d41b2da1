// Large list replies on several threads: the items' boundaries are found by a light scan,
// each thread reads its run of items into their places in the one list, and a failing item
// fails the whole reading, which the reference then repeats on the calling thread, so the
// first error is the one of one thread.
#include "parallel_decode.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "ombrix/decode.h"

namespace ombrix {
namespace detail {
namespace {

// A top-level list is read on several threads from this many items and bytes on.
constexpr std::size_t kParallelItems = 2000;
constexpr std::size_t kParallelBytes = std::size_t{1} << 20;

std::atomic<std::size_t> gParallelLists{0};

std::atomic<int>& ThreadsSetting() {
  // One by default: the item scan and the list's growth run before the threads start, so
  // more threads pay only on idle cores; a program opts in with SetDecodeThreads.
  static std::atomic<int> n{1};
  return n;
}

inline bool IsWs(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

// The first quote or backslash at or after `p` (the item scan: no checking).
inline const char* NextQuoteOrEscape(const char* p, const char* e) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i slash = _mm_set1_epi8('\\');
  while (e - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const int bits =
        _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, slash)));
    if (bits) return p + __builtin_ctz(static_cast<unsigned>(bits));
    p += 16;
  }
#endif
  while (p < e && *p != '"' && *p != '\\') ++p;
  return p;
}

// Item boundaries of the array at `begin` by a light scan (quotes and nesting only; each item is
// then read in full). False when the array does not close.
bool ItemBounds(const char* begin, const char* e, std::vector<const char*>& starts,
                std::vector<const char*>& ends) {
  const char* p = begin + 1;
  while (p < e && IsWs(*p)) ++p;
  if (p < e && *p == ']') {
    ends.push_back(p);
    return true;
  }
  starts.push_back(p);
  int depth = 0;
  while (p < e) {
    const char ch = *p;
    if (ch == '"') {
      ++p;
      for (;;) {
        p = NextQuoteOrEscape(p, e);
        if (p >= e) return false;
        if (*p == '"') break;
        p += 2;  // an escaped byte
      }
    } else if (ch == '{' || ch == '[') {
      ++depth;
    } else if (ch == '}' || ch == ']') {
      if (depth == 0) {
        if (ch != ']') return false;
        ends.push_back(p);
        return true;
      }
      --depth;
    } else if (ch == ',' && depth == 0) {
      ends.push_back(p);
      starts.push_back(p + 1);
    }
    ++p;
  }
  return false;
}

// A large top-level list on several threads: the items go into the one list in order; any
// item the reader does not take fails the whole reading (the reference then decides).
ParallelRead ParallelList(const char*& p, const char* e, char* m, const FieldDesc& f, int depth,
                          int threads) {
  std::vector<const char*> starts, ends;
  if (!ItemBounds(p, e, starts, ends)) return ParallelRead::kFailed;
  const std::size_t n = starts.size();
  const RecordDesc& sd = f.sub();
  if (f.reserve) f.reserve(m, n);
  if (n < kParallelItems) {
    for (std::size_t i = 0; i < n; ++i) {
      if (!ReadListItem(starts[i], ends[i], f.grow(m), sd, depth)) return ParallelRead::kFailed;
    }
    p = ends.back() + 1;
    return ParallelRead::kDone;
  }
  for (std::size_t i = 0; i < n; ++i) f.grow(m);
  auto run = [&](std::size_t from, std::size_t to) noexcept {
    try {
      for (std::size_t i = from; i < to; ++i) {
        void* elem = const_cast<void*>(f.item(m, i));
        if (!ReadListItem(starts[i], ends[i], elem, sd, depth)) return false;
      }
      return true;
    } catch (...) {
      return false;  // the reference, on the calling thread, meets the same failure
    }
  };
  const auto t = static_cast<std::size_t>(threads);
  std::vector<char> ok(t, 0);
  {
    std::vector<std::jthread> workers;
    workers.reserve(t - 1);
    for (std::size_t k = 1; k < t; ++k) {
      workers.emplace_back([&, k] { ok[k] = run(k * n / t, (k + 1) * n / t); });
    }
    ok[0] = run(0, n / t);
  }
  if (std::find(ok.begin(), ok.end(), 0) != ok.end()) return ParallelRead::kFailed;
  gParallelLists.fetch_add(1, std::memory_order_relaxed);
  p = ends.back() + 1;
  return ParallelRead::kDone;
}

}  // namespace

ParallelRead ParallelList(const char*& p, const char* e, char* m, const FieldDesc& f, int depth) {
  const int threads = ThreadsSetting().load(std::memory_order_relaxed);
  if (threads <= 1 || static_cast<std::size_t>(e - p) < kParallelBytes)
    return ParallelRead::kNotTaken;
  return ParallelList(p, e, m, f, depth, threads);
}

std::size_t ParallelListsDecoded() { return gParallelLists.load(std::memory_order_relaxed); }

}  // namespace detail

void SetDecodeThreads(int n) {
  detail::ThreadsSetting().store(std::clamp(n, 1, 64), std::memory_order_relaxed);
}

int DecodeThreads() { return detail::ThreadsSetting().load(std::memory_order_relaxed); }

}  // namespace ombrix
