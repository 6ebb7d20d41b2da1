// Large list replies on several threads. The list's text is cut into chunks, which the threads
// scan (SIMD, one pass) for the commas between the list's items; the list is then sized once
// from the items found, and the threads take runs of items, make their elements in order and
// read each item straight into its place. A failing item fails the whole reading, which the
// reference then repeats on the calling thread, so the first error is the one of one thread.
// The scans only find where the items are: each item must then read as exactly one value from
// its comma to the next, which proves the list valid however the scan guessed.
#include "parallel_decode.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <pthread.h>
#include <sched.h>

#include "kernels.h"
#include "ombrix/decode.h"

namespace ombrix {
namespace detail {
namespace {

// A top-level list is read on several threads from this many bytes on, with at least this
// many bytes for each thread.
constexpr std::size_t kParallelBytes = std::size_t{1} << 20;
constexpr std::size_t kBytesPerThread = std::size_t{256} << 10;
// The unit of the scans.
constexpr std::size_t kChunkBytes = std::size_t{64} << 10;

std::atomic<std::size_t> gParallelLists{0};

// The cores this process may use: those it may run on, fewer under a CPU quota (cgroup v2).
int UsableCores() {
  int n = static_cast<int>(std::thread::hardware_concurrency());
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) n = CPU_COUNT(&set);
  if (std::FILE* f = std::fopen("/sys/fs/cgroup/cpu.max", "r")) {
    long quota = 0, period = 0;
    if (std::fscanf(f, "%ld %ld", &quota, &period) == 2 && quota > 0 && period > 0) {
      n = std::min(n, static_cast<int>((quota + period - 1) / period));
    }
    std::fclose(f);
  }
  return std::max(n, 1);
}

// By default up to four threads, where at least twice as many cores are usable: a large list
// then reads two to three times as fast, for about a third more processor time in all.
std::atomic<int>& ThreadsSetting() {
  static std::atomic<int> n{std::clamp(UsableCores() / 2, 1, 4)};
  return n;
}

// The bytes of a 64-byte block that matter to the scans, one bit each.
struct Block {
  std::uint64_t quote, backslash, open, close, comma;
};

// With kCommas false, `comma` stays empty.
template <bool kCommas>
inline Block Classify(const char* p) {
  Block b{};
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i slash = _mm_set1_epi8('\\');
  const __m128i lower = _mm_set1_epi8(0x20);
  const __m128i open = _mm_set1_epi8('{');   // '[' | 0x20
  const __m128i close = _mm_set1_epi8('}');  // ']' | 0x20
  const __m128i comma = _mm_set1_epi8(',');
  for (int i = 0; i < 4; ++i) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
    const __m128i f = _mm_or_si128(v, lower);
    auto bits = [&](__m128i m) {
      return static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(m))) << (16 * i);
    };
    b.quote |= bits(_mm_cmpeq_epi8(v, quote));
    b.backslash |= bits(_mm_cmpeq_epi8(v, slash));
    b.open |= bits(_mm_cmpeq_epi8(f, open));
    b.close |= bits(_mm_cmpeq_epi8(f, close));
    if constexpr (kCommas) b.comma |= bits(_mm_cmpeq_epi8(v, comma));
  }
#else
  for (int i = 0; i < 64; ++i) {
    const char c = p[i];
    const std::uint64_t bit = std::uint64_t{1} << i;
    if (c == '"') b.quote |= bit;
    if (c == '\\') b.backslash |= bit;
    if (c == '{' || c == '[') b.open |= bit;
    if (c == '}' || c == ']') b.close |= bit;
    if (kCommas && c == ',') b.comma |= bit;
  }
#endif
  return b;
}

#if defined(__x86_64__) && defined(__GNUC__)
#define OMBRIX_SCAN_AVX2 1
[[gnu::target("avx2")]] inline std::uint64_t Bits32(__m256i m, int shift) {
  return static_cast<std::uint64_t>(static_cast<unsigned>(_mm256_movemask_epi8(m))) << shift;
}

template <bool kCommas>
[[gnu::target("avx2")]] inline Block ClassifyAvx2(const char* p) {
  Block b{};
  const __m256i quote = _mm256_set1_epi8('"');
  const __m256i slash = _mm256_set1_epi8('\\');
  const __m256i lower = _mm256_set1_epi8(0x20);
  const __m256i open = _mm256_set1_epi8('{');
  const __m256i close = _mm256_set1_epi8('}');
  const __m256i comma = _mm256_set1_epi8(',');
  for (int i = 0; i < 2; ++i) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32 * i));
    const __m256i f = _mm256_or_si256(v, lower);
    b.quote |= Bits32(_mm256_cmpeq_epi8(v, quote), 32 * i);
    b.backslash |= Bits32(_mm256_cmpeq_epi8(v, slash), 32 * i);
    b.open |= Bits32(_mm256_cmpeq_epi8(f, open), 32 * i);
    b.close |= Bits32(_mm256_cmpeq_epi8(f, close), 32 * i);
    if constexpr (kCommas) b.comma |= Bits32(_mm256_cmpeq_epi8(v, comma), 32 * i);
  }
  return b;
}
#endif

template <bool kAvx2, bool kCommas>
inline Block ClassifyAny(const char* p) {
#if defined(OMBRIX_SCAN_AVX2)
  if constexpr (kAvx2) return ClassifyAvx2<kCommas>(p);
#endif
  return Classify<kCommas>(p);
}

// The bytes that a backslash escapes; `carry` (in and out) says the block's first byte is one.
inline std::uint64_t Escaped(std::uint64_t backslash, std::uint64_t& carry) {
  std::uint64_t escaped = carry;
  carry = 0;
  std::uint64_t m = backslash & ~escaped;
  while (m) {
    const int i = std::countr_zero(m);
    if (i == 63) {
      carry = 1;
    } else {
      escaped |= std::uint64_t{2} << i;
    }
    m &= m - 1;
    m &= ~escaped;
  }
  return escaped;
}

// Bit i set when an odd number of the bits 0..i of `x` are set.
inline std::uint64_t PrefixXor(std::uint64_t x) {
  x ^= x << 1;
  x ^= x << 2;
  x ^= x << 4;
  x ^= x << 8;
  x ^= x << 16;
  x ^= x << 32;
  return x;
}

// A comma, or a bracket where the nesting first falls to a new low, with its nesting relative
// to the start of its chunk.
struct Mark {
  const char* at;
  long level;
};

// What the scan of a chunk learned under one guess of the string state at its start.
struct Guess {
  long depth = 0;            // nesting at its end, relative to its start
  long low = 0;              // the lowest nesting in it
  std::vector<Mark> commas;  // the commas at the lowest nesting so far
  std::vector<Mark> lows;    // the brackets that reach each new low
};

// One piece of the list's text. In a valid list the commas between items are those at the
// nesting of the list itself, which is the lowest a chunk reaches before the list ends, and the
// list's closing bracket is the first to fall below it: so one scan, under both guesses of the
// string state at the chunk's start, finds them all once the chunks before it are known.
struct Chunk {
  const char* b;
  const char* e;
  bool flips = false;  // ends in a string when starting outside one
  Guess guess[2];      // starting outside [0] or inside [1] a string
};

// Calls `f(block, pos)` for each 64-byte block of [b, e); the last one is padded with spaces.
template <bool kAvx2, bool kCommas, class F>
[[gnu::always_inline]] inline void Blocks(const char* b, const char* e, F&& f) {
  const char* p = b;
  for (; e - p >= 64; p += 64) f(ClassifyAny<kAvx2, kCommas>(p), p);
  if (p < e) {
    char pad[64];
    std::memset(pad, ' ', sizeof pad);
    std::memcpy(pad, p, static_cast<std::size_t>(e - p));
    f(ClassifyAny<kAvx2, kCommas>(pad), p);
  }
}

// Whether the first byte of the chunk at `b` is escaped: an odd run of backslashes before it.
std::uint64_t EscapedAtStart(const char* begin, const char* b) {
  std::size_t run = 0;
  while (b - run > begin && b[-1 - static_cast<std::ptrdiff_t>(run)] == '\\') ++run;
  return run % 2;
}

// The commas of `comma` at bits [from, to), at `level`, go to `out`.
inline void Commas(std::uint64_t comma, int from, int to, const char* p, long level,
                   std::vector<Mark>& out) {
  std::uint64_t m = comma >> from << from;
  if (to < 64) m &= (std::uint64_t{1} << to) - 1;
  for (; m; m &= m - 1) out.push_back({p + std::countr_zero(m), level});
}

// The brackets and commas of one block (outside strings, by one guess) into `g`.
inline void Track(Guess& g, std::uint64_t open, std::uint64_t close, std::uint64_t comma,
                  const char* p) {
  int from = 0;
  for (std::uint64_t m = open | close; m; m &= m - 1) {
    const int i = std::countr_zero(m);
    if (g.depth == g.low) Commas(comma, from, i, p, g.depth, g.commas);
    from = i + 1;
    if (open >> i & 1) {
      ++g.depth;
    } else if (--g.depth < g.low) {
      g.low = g.depth;
      g.lows.push_back({p + i, g.depth});
    }
  }
  if (g.depth == g.low && from < 64) Commas(comma, from, 64, p, g.depth, g.commas);
}

template <bool kAvx2>
[[gnu::always_inline]] inline void ScanBody(const char* begin, Chunk& c) {
  std::uint64_t esc = EscapedAtStart(begin, c.b);
  std::uint64_t in = 0;  // all ones while inside a string, starting outside
  Blocks<kAvx2, true>(c.b, c.e, [&](const Block& k, const char* p) {
    const std::uint64_t quotes = k.quote & ~Escaped(k.backslash, esc);
    const std::uint64_t str = PrefixXor(quotes) ^ in;
    in = static_cast<std::uint64_t>(-static_cast<std::int64_t>(str >> 63));
    Track(c.guess[0], k.open & ~str, k.close & ~str, k.comma & ~str, p);
    Track(c.guess[1], k.open & str, k.close & str, k.comma & str, p);
  });
  c.flips = in != 0;
}

void ScanPlain(const char* begin, Chunk& c) { ScanBody<false>(begin, c); }

#if defined(OMBRIX_SCAN_AVX2)
[[gnu::target("avx2,popcnt"), gnu::flatten]] void ScanAvx2(const char* begin, Chunk& c) {
  ScanBody<true>(begin, c);
}
#endif

void Scan(const char* begin, Chunk& c) {
#if defined(OMBRIX_SCAN_AVX2)
  if (ActiveKernel() == Kernel::kAvx2) return ScanAvx2(begin, c);
#endif
  ScanPlain(begin, c);
}

// One reading of a large list. Any number of threads may work on it, joining at any time:
// each stage's units are taken from a counter, the one who finishes a stage's last unit runs
// the serial step after it, and a thread waits only for units others are working on, so the
// caller alone always finishes it.
class Job {
 public:
  Job(const char* open, const char* e, char* m, const FieldDesc& f, int depth, int threads)
      : begin_(open + 1), m_(m), f_(f), sd_(f.sub()), depth_(depth), threads_(threads) {
    const std::size_t bytes = static_cast<std::size_t>(e - begin_);
    const std::size_t n = std::max<std::size_t>(1, (bytes + kChunkBytes - 1) / kChunkBytes);
    chunks_.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      chunks_.push_back(Chunk{begin_ + i * bytes / n, begin_ + (i + 1) * bytes / n});
    }
  }

  // The work of one thread.
  void Work() noexcept {
    const std::size_t c = chunks_.size();
    for (std::size_t i; (i = nextScan_.fetch_add(1)) < c;) {
      Scan(begin_, chunks_[i]);
      if (doneScan_.fetch_add(1, std::memory_order_acq_rel) + 1 == c) {
        Items();
        scanned_.store(true, std::memory_order_release);
      }
    }
    for (int spin = 0; !scanned_.load(std::memory_order_acquire);) Pause(spin);
    Read();
  }

  // After every thread has left Work.
  bool Ok() const { return !failed_.load() && built_.load() == n_; }
  const char* End() const { return close_ + 1; }

 private:
  static void Pause(int& spin) {
    if (++spin > 64) std::this_thread::yield();
  }

  // The items' ends in order, up to the list's closing bracket, from the state at the start
  // of each chunk; the list gets room for them.
  void Items() noexcept {
    try {
      bool in = false;
      long depth = 0;
      for (const auto& c : chunks_) {
        const Guess& g = c.guess[in ? 1 : 0];
        for (const Mark& k : g.commas) {
          if (k.level == -depth) ends_.push_back(k.at);
        }
        const auto low = std::find_if(g.lows.begin(), g.lows.end(),
                                      [&](const Mark& k) { return k.level == -depth - 1; });
        if (low != g.lows.end()) {
          if (*low->at == ']') close_ = low->at;
          break;  // a brace closing the list leaves close_ unset
        }
        depth += g.depth;
        in = in != c.flips;
      }
      if (!close_) {
        failed_ = true;
        return;
      }
      ends_.push_back(close_);
      n_ = ends_.size();
      // "[]" holds no item; "[ ]" neither.
      if (n_ == 1 && std::all_of(begin_, close_, [](char ch) {
            return ch == ' ' || ch == '\n' || ch == '\r' || ch == '\t';
          })) {
        n_ = 0;
      }
      elems_.resize(n_);
      f_.reserve(m_, n_);
      batch_ = std::clamp<std::size_t>(n_ / (32 * static_cast<std::size_t>(threads_)), 1, 256);
    } catch (...) {
      failed_ = true;
    }
  }

  // Makes the elements up to `to`, in order, whoever needs them: a thread mostly makes the
  // elements of its own run, which are then warm in its cache when it reads them.
  bool Make(std::size_t to) noexcept {
    std::lock_guard lk(make_);
    try {
      for (std::size_t i = built_.load(std::memory_order_relaxed); i < to; ++i) {
        elems_[i] = f_.grow(m_);
        built_.store(i + 1, std::memory_order_release);
      }
      return true;
    } catch (...) {
      failed_ = true;
      return false;
    }
  }

  void Read() noexcept {
    for (;;) {
      const std::size_t from = nextRun_.fetch_add(1) * batch_;
      if (from >= n_ || failed_.load(std::memory_order_relaxed)) return;
      const std::size_t to = std::min(n_, from + batch_);
      if (built_.load(std::memory_order_acquire) < to && !Make(to)) return;
      try {
        for (std::size_t i = from; i < to; ++i) {
          const char* b = i == 0 ? begin_ : ends_[i - 1] + 1;
          if (!ReadListItem(b, ends_[i], elems_[i], sd_, depth_)) {
            failed_ = true;
            return;
          }
        }
      } catch (...) {
        failed_ = true;  // the reference, on the calling thread, meets the same failure
        return;
      }
    }
  }

  const char* begin_;
  char* m_;
  const FieldDesc& f_;
  const RecordDesc& sd_;
  int depth_;
  int threads_;
  std::vector<Chunk> chunks_;
  std::atomic<std::size_t> nextScan_{0}, doneScan_{0};
  std::atomic<bool> scanned_{false};
  std::vector<const char*> ends_;
  const char* close_ = nullptr;
  std::size_t n_ = 0, batch_ = 1;
  std::vector<void*> elems_;
  std::mutex make_;
  std::atomic<std::size_t> nextRun_{0}, built_{0};
  std::atomic<bool> failed_{false};
};

// The process's helper threads, made on first need, at most one per core besides the caller,
// kept for later lists. Every list being read is posted with the number of helpers it wants;
// an idle helper joins the first one with room. With callers on many threads the helpers are
// shared out, and a list that gets none is read by its caller alone.
class Pool {
 public:
  static Pool& Get() {
    static Pool* pool = new Pool;  // never destroyed: helpers may be waiting on it at exit
    return *pool;
  }

  void Run(Job& job, int helpers) {
    Posted me{&job, helpers, 0};
    {
      std::lock_guard lk(mu_);
      posted_.push_back(&me);
      const int more = std::min(helpers - (threads_ - busy_), limit_ - threads_);
      for (int k = 0; k < more; ++k) {
        try {
          std::thread([this] { Helper(); }).detach();
          ++threads_;
        } catch (const std::system_error&) {
          break;  // fewer helpers
        }
      }
    }
    work_.notify_all();
    job.Work();
    std::unique_lock lk(mu_);
    posted_.erase(std::find(posted_.begin(), posted_.end(), &me));
    left_.wait(lk, [&] { return me.active == 0; });
  }

 private:
  struct Posted {
    Job* job;
    int wanted;
    int active;
  };

  Pool() : limit_(std::min(UsableCores(), 64) - 1) {
    // A child of fork has none of the helpers.
    pthread_atfork([] { Get().mu_.lock(); }, [] { Get().mu_.unlock(); },
                   [] {
                     Pool& p = Get();
                     p.threads_ = p.busy_ = 0;
                     p.posted_.clear();
                     new (&p.work_) std::condition_variable;
                     new (&p.left_) std::condition_variable;
                     p.mu_.unlock();
                   });
  }

  Posted* Open() {
    for (Posted* p : posted_) {
      if (p->active < p->wanted) return p;
    }
    return nullptr;
  }

  void Helper() {
    std::unique_lock lk(mu_);
    for (;;) {
      Posted* p;
      work_.wait(lk, [&] { return (p = Open()) != nullptr; });
      ++p->active;
      ++busy_;
      lk.unlock();
      p->job->Work();
      lk.lock();
      --busy_;
      if (--p->active == 0) left_.notify_all();
    }
  }

  const int limit_;
  std::mutex mu_;
  std::condition_variable work_, left_;
  std::vector<Posted*> posted_;
  int threads_ = 0, busy_ = 0;
};

}  // namespace

ParallelRead ParallelList(const char*& p, const char* e, char* m, const FieldDesc& f, int depth) {
  const int threads = ThreadsSetting().load(std::memory_order_relaxed);
  const auto bytes = static_cast<std::size_t>(e - p);
  if (threads <= 1 || bytes < kParallelBytes || !f.reserve) return ParallelRead::kNotTaken;
  const int helpers = std::min(threads, static_cast<int>(bytes / kBytesPerThread)) - 1;
  Job job(p, e, m, f, depth, helpers + 1);
  Pool::Get().Run(job, helpers);
  if (!job.Ok()) return ParallelRead::kFailed;
  p = job.End();
  gParallelLists.fetch_add(1, std::memory_order_relaxed);
  return ParallelRead::kDone;
}

std::size_t ParallelListsDecoded() { return gParallelLists.load(std::memory_order_relaxed); }

}  // namespace detail

void SetDecodeThreads(int n) {
  detail::ThreadsSetting().store(std::clamp(n, 1, 64), std::memory_order_relaxed);
}

int DecodeThreads() { return detail::ThreadsSetting().load(std::memory_order_relaxed); }

}  // namespace ombrix
