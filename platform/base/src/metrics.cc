/*
 * Holds counters, gauges and histograms as labelled series and renders them in the Prometheus text
 * format. A Vec maps a list of label values to one metric object, creating it on first use, and
 * writes its series in sorted order. A Registry accepts collectors after their Validate passes and
 * refuses a second one with the same name; gathering copies its list under the lock and renders
 * after releasing it. FuncCollector instead fills a temporary Vec from a callback at each render,
 * which is how the process metrics read fresh values from the system. Counters and gauges add
 * through atomics, while histograms, Vecs and registries each use their own mutex.
 */
#include "base/metrics.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <fstream>
#include <optional>
#include <sstream>

#include <fmt/format.h>

#include "base/log.h"
#include "base/strconv.h"

namespace base::metrics {

namespace {

// A digit is refused only in first place, so "http_2xx" passes and "2xx" doesn't. Colons are
// allowed here but not in label names.
bool ValidMetricName(std::string_view n) {
  if (n.empty()) return false;
  for (std::size_t i = 0; i < n.size(); ++i) {
    char c = n[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' ||
              (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

bool ValidLabelName(std::string_view n) {
  // The Prometheus data model reserves label names that start with two underscores for internal
  // use.
  if (n.empty() || n.substr(0, 2) == "__") return false;
  for (std::size_t i = 0; i < n.size(); ++i) {
    char c = n[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
              (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

const char* StabilityText(Stability s) {
  switch (s) {
    case Stability::kAlpha: return "ALPHA";
    case Stability::kBeta: return "BETA";
    case Stability::kStable: return "STABLE";
    // Render tests for this empty string and then leaves out the bracketed level before the help
    // text.
    case Stability::kNone: return "";
  }
  return "";
}

template <class M>
constexpr const char* TypeText() {
  if constexpr (std::is_same_v<M, Counter>) return "counter";
  if constexpr (std::is_same_v<M, Gauge>) return "gauge";
  return "histogram";
}

// When another thread changes the value first, compare_exchange_weak loads the current value into
// cur, so the next round adds v to that and neither addition is lost.
void AtomicAdd(std::atomic<double>& a, double v) {
  double cur = a.load();
  while (!a.compare_exchange_weak(cur, cur + v)) {
  }
}

// `{a="x",b="y"` without the closing brace; empty when there are no pairs and no extra.
std::string LabelText(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& [k, v] : pairs) {
    // out is empty only before the first pair, so the brace is opened once and later pairs get a
    // comma.
    out += out.empty() ? "{" : ",";
    out += k;
    out += "=\"";
    out += EscapeLabelValue(v);
    out += "\"";
  }
  return out;
}

}  // namespace

std::vector<double> DefaultBuckets() { return {.005, .01, .025, .05, .1, .25, .5, 1, 2.5, 5, 10}; }

std::string FullName(const Opts& opts) {
  std::string out;
  // Empty parts are skipped along with their separator: "", "http" and "requests_total" give
  // "http_requests_total", with no leading underscore.
  for (const std::string* part : {&opts.namespace_, &opts.subsystem, &opts.name}) {
    if (part->empty()) continue;
    if (!out.empty()) out += "_";
    out += *part;
  }
  return out;
}

// Double quotes stay as they are, because help text isn't quoted in the output. A raw newline
// would end the HELP line early.
std::string EscapeHelp(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Unlike EscapeHelp this also escapes the double quote, since LabelText puts the value between
// quotes.
std::string EscapeLabelValue(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

void Counter::Add(double v) {
  // The negated test also drops NaN, for which every ordered comparison is false. A counter
  // therefore never goes down and can't be turned into NaN by adding one.
  if (!(v >= 0)) return;
  AtomicAdd(v_, v);
}
double Counter::Value() const { return v_.load(); }

void Gauge::Add(double v) { AtomicAdd(v_, v); }
void Gauge::SetToCurrentTime() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  Set(std::chrono::duration<double>(now).count());
}

// counts_ takes its size from the member bounds_, not from the moved-from parameter, so bounds_
// must be declared before counts_ in the class.
Histogram::Histogram(std::vector<double> bounds)
    : bounds_(std::move(bounds)), counts_(bounds_.size(), 0) {}

void Histogram::Observe(double v) {
  // The first bound at or above v; NaN lands only in the unbounded bucket.
  std::size_t i = std::isnan(v) ? bounds_.size()
                                : static_cast<std::size_t>(
                                      std::lower_bound(bounds_.begin(), bounds_.end(), v) -
                                      bounds_.begin());
  std::lock_guard<std::mutex> lock(mu_);
  // Bounds are inclusive upper limits: with {1, 5}, a value of 1 goes to slot 0, 3 to slot 1, and
  // 7 gives index 2, which has no slot. Such a value shows up only in count_ and sum_, and Render
  // reports it through the "+Inf" bucket.
  if (i < counts_.size()) ++counts_[i];
  ++count_;
  sum_ += v;
}

std::uint64_t Histogram::Count() const {
  std::lock_guard<std::mutex> lock(mu_);
  return count_;
}

double Histogram::Sum() const {
  std::lock_guard<std::mutex> lock(mu_);
  return sum_;
}

std::vector<std::uint64_t> Histogram::Cumulative() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::uint64_t> out(counts_.size());
  std::uint64_t acc = 0;
  // Each slot receives the running total, so counts of {2, 0, 3} come out as {2, 2, 5}.
  // Observations above the last bound aren't included.
  for (std::size_t i = 0; i < counts_.size(); ++i) out[i] = acc += counts_[i];
  return out;
}

template <class M>
Vec<M>::Vec(Opts opts) : opts_(std::move(opts)), name_(FullName(opts_)) {
  if constexpr (std::is_same_v<M, Histogram>) {
    if (opts_.buckets.empty()) opts_.buckets = DefaultBuckets();
    // A trailing +Inf bound is dropped because Render writes that bucket itself from the total
    // count; {1, 5, +Inf} is stored as {1, 5}. Keeping it would print the bucket twice.
    if (!opts_.buckets.empty() && std::isinf(opts_.buckets.back()) && opts_.buckets.back() > 0) {
      opts_.buckets.pop_back();
    }
  }
  // A metric without labels gets its single series at once, so it renders as zero before first
  // use, and Reset can count on it being there. Labelled series appear when first asked for.
  if (opts_.labels.empty()) series_.emplace(std::vector<std::string>{}, Make());
}

template <class M>
std::unique_ptr<M> Vec<M>::Make() const {
  if constexpr (std::is_same_v<M, Histogram>) {
    return std::make_unique<Histogram>(opts_.buckets);
  } else {
    return std::make_unique<M>();
  }
}

template <class M>
Status Vec<M>::Validate() const {
  if (!ValidMetricName(name_)) return Fail(fmt::format("invalid metric name {}", Quote(name_)));
  if (opts_.help.empty()) return Fail(fmt::format("metric {} has no help text", name_));
  std::vector<std::string> seen;
  for (const auto& l : opts_.labels) {
    if (!ValidLabelName(l)) {
      return Fail(fmt::format("metric {}: invalid label name {}", name_, Quote(l)));
    }
    // Render adds its own "le" label to each bucket line, so a user label of that name would
    // appear twice.
    if (std::is_same_v<M, Histogram> && l == "le") {
      return Fail(fmt::format("metric {}: the label name \"le\" is reserved for histograms", name_));
    }
    if (std::find(seen.begin(), seen.end(), l) != seen.end()) {
      return Fail(fmt::format("metric {}: duplicate label name {}", name_, Quote(l)));
    }
    seen.push_back(l);
  }
  if constexpr (std::is_same_v<M, Histogram>) {
    for (std::size_t i = 1; i < opts_.buckets.size(); ++i) {
      // Written as a negation so that equal neighbours and NaN fail as well. Observe needs sorted
      // bounds for its binary search.
      if (!(opts_.buckets[i] > opts_.buckets[i - 1])) {
        return Fail(fmt::format("metric {}: histogram buckets must be in increasing order", name_));
      }
    }
  }
  return Ok();
}

template <class M>
template <class Values>
M& Vec<M>::Series(const Values& values) {
  std::lock_guard<std::mutex> lock(mu_);
  if (values.size() != opts_.labels.size()) {
    LOG_ERROR("metric {}: {} label values given for {} labels", name_, values.size(),
              opts_.labels.size());
    // A wrong number of values still has to yield a reference, so the caller gets a separate
    // metric owned by stray_. Render doesn't read stray_, so what is recorded there doesn't appear
    // in the output.
    stray_.push_back(Make());
    return *stray_.back();
  }
  // The lookup uses the caller's values directly, and strings are built only when a new series is
  // inserted. The returned reference points into an object owned by series_, so it must not be
  // used after Delete or Reset removes that series.
  auto it = series_.find(values);
  if (it == series_.end()) it = series_.emplace(std::vector<std::string>(values.begin(), values.end()), Make()).first;
  return *it->second;
}

template <class M>
M& Vec<M>::WithLabelValues(const std::vector<std::string>& values) {
  return Series(values);
}

template <class M>
M& Vec<M>::WithLabelValues(std::initializer_list<std::string_view> values) {
  return Series(values);
}

template <class M>
bool Vec<M>::Delete(const std::vector<std::string>& values) {
  std::lock_guard<std::mutex> lock(mu_);
  // The series of an unlabelled metric can't be deleted, since Reset dereferences series_.begin()
  // without a check.
  if (opts_.labels.empty()) return false;
  return series_.erase(values) > 0;
}

template <class M>
void Vec<M>::Reset() {
  std::lock_guard<std::mutex> lock(mu_);
  if (opts_.labels.empty()) {
    // The object is replaced, not zeroed, so a reference obtained before the reset no longer
    // refers to a live metric. In both branches callers must fetch the series again.
    series_.begin()->second = Make();
  } else {
    series_.clear();
  }
}

template <class M>
void Vec<M>::Render(std::string& out) const {
  std::lock_guard<std::mutex> lock(mu_);
  // With no series even the HELP and TYPE lines are left out.
  if (series_.empty()) return;
  const char* level = StabilityText(opts_.stability);
  out += "# HELP " + name_ + " ";
  out += EscapeHelp(*level ? fmt::format("[{}] {}", level, opts_.help) : opts_.help);
  out += "\n# TYPE " + name_ + " " + TypeText<M>() + "\n";

  // Label pairs sorted by name; series sorted by the values in that order.
  std::vector<std::size_t> order(opts_.labels.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // order holds label positions, not names: for labels {"method", "code"} it becomes {1, 0},
  // because "code" sorts first. The same positions then pick the matching entries from each
  // series' values.
  std::sort(order.begin(), order.end(),
            [&](std::size_t a, std::size_t b) { return opts_.labels[a] < opts_.labels[b]; });
  struct Row {
    std::vector<std::pair<std::string, std::string>> pairs;
    const M* m;
  };
  std::vector<Row> rows;
  for (const auto& [values, m] : series_) {
    // The raw pointer stays valid because mu_ is held until Render returns, which keeps Delete and
    // Reset out.
    Row r{{}, m.get()};
    for (std::size_t i : order) r.pairs.emplace_back(opts_.labels[i], values[i]);
    rows.push_back(std::move(r));
  }
  std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
    for (std::size_t i = 0; i < a.pairs.size(); ++i) {
      if (a.pairs[i].second != b.pairs[i].second) return a.pairs[i].second < b.pairs[i].second;
    }
    return false;
  });

  for (const auto& r : rows) {
    const std::string labels = LabelText(r.pairs);
    if constexpr (std::is_same_v<M, Histogram>) {
      // Each of these calls takes the histogram's lock separately, so an Observe can fall between
      // them. Reading the buckets before the count means the "+Inf" figure may be ahead of the
      // last bucket but never below it.
      const auto cum = r.m->Cumulative();
      const auto count = r.m->Count();
      const auto sum = r.m->Sum();
      // Leaves the brace open so that le can follow: "{" without labels, or {code="200", with one.
      const std::string open = labels.empty() ? "{" : labels + ",";
      const auto& bounds = r.m->Bounds();
      for (std::size_t i = 0; i < bounds.size(); ++i) {
        out += fmt::format("{}_bucket{}le=\"{}\"}} {}\n", name_, open, FormatFloat(bounds[i]),
                           cum[i]);
      }
      out += fmt::format("{}_bucket{}le=\"+Inf\"}} {}\n", name_, open, count);
      const std::string closed = labels.empty() ? "" : labels + "}";
      out += fmt::format("{}_sum{} {}\n", name_, closed, FormatFloat(sum));
      out += fmt::format("{}_count{} {}\n", name_, closed, count);
    } else {
      const std::string closed = labels.empty() ? "" : labels + "}";
      out += fmt::format("{}{} {}\n", name_, closed, FormatFloat(r.m->Value()));
    }
  }
}

// The template bodies are in this source file, so each metric type used elsewhere needs its
// instantiation here.
template class Vec<Counter>;
template class Vec<Gauge>;
template class Vec<Histogram>;

std::shared_ptr<CounterVec> NewCounterVec(Opts opts) {
  return std::make_shared<CounterVec>(std::move(opts));
}
std::shared_ptr<GaugeVec> NewGaugeVec(Opts opts) { return std::make_shared<GaugeVec>(std::move(opts)); }
std::shared_ptr<HistogramVec> NewHistogramVec(Opts opts) {
  return std::make_shared<HistogramVec>(std::move(opts));
}

namespace {

// Start time from /proc: boot time plus the process's start in clock ticks since boot.
std::optional<double> ProcStartTime() {
  std::ifstream stat("/proc/self/stat");
  std::string content((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The command name sits in parentheses and may itself contain spaces or ')', so fields are
  // counted from the last ')'. Adding 2 skips that character and the space after it.
  auto close = content.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(content.substr(close + 2));
  std::string f;
  // Field 3 (state) is first here; starttime is field 22.
  for (int i = 3; i < 22 && fields >> f; ++i) {
  }
  unsigned long long start_ticks = 0;
  // The loop has consumed fields 3 to 21, so this reads field 22; a shorter line makes the read
  // fail and gives no result.
  if (!(fields >> start_ticks)) return std::nullopt;
  std::ifstream pstat("/proc/stat");
  std::string line;
  while (std::getline(pstat, line)) {
    if (line.rfind("btime ", 0) == 0) {
      const long hz = ::sysconf(_SC_CLK_TCK);
      if (hz <= 0) return std::nullopt;
      // btime is in seconds since the epoch and the start is in ticks: 1700000000 with 12345 ticks
      // at 100 per second gives 1700000123.45.
      return std::stod(line.substr(6)) + static_cast<double>(start_ticks) / static_cast<double>(hz);
    }
  }
  return std::nullopt;
}

}  // namespace

std::shared_ptr<GaugeVec> NewProcessStartTimeGauge(Stability stability) {
  auto g = NewGaugeVec({.name = "process_start_time_seconds",
                        .help = "Start time of the process since unix epoch in seconds.",
                        .stability = stability});
  // The value is set once here and not read again at render time. If /proc gives no answer, the
  // moment of this call stands in for the process start.
  if (auto t = ProcStartTime()) {
    g->Get().Set(*t);
  } else {
    g->Get().SetToCurrentTime();
  }
  return g;
}

Status Registry::Register(std::shared_ptr<Collector> c) {
  if (!c) return Fail("nil collector");
  // Names, labels and buckets are checked here, not when a Vec is constructed, and before the lock
  // is taken. On a duplicate name the collector registered earlier stays in place.
  if (auto st = c->Validate(); !st) return st;
  std::lock_guard<std::mutex> lock(mu_);
  const std::string name = c->Name();
  if (collectors_.count(name)) {
    return Fail(fmt::format("duplicate metrics collector registration attempted: {}", name));
  }
  collectors_.emplace(name, std::move(c));
  return Ok();
}

bool Registry::Unregister(std::string_view name) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = collectors_.find(name);
  if (it == collectors_.end()) return false;
  collectors_.erase(it);
  return true;
}

std::string Registry::Gather() const {
  std::string out;
  // Collectors returns a copy of the shared pointers and releases the lock, so a slow callback
  // doesn't hold up Register, and a collector unregistered meanwhile lives until this loop ends.
  for (const auto& c : Collectors()) c->Render(out);
  return out;
}

std::vector<std::shared_ptr<Collector>> Registry::Collectors() const {
  std::vector<std::shared_ptr<Collector>> cs;
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& [name, c] : collectors_) cs.push_back(c);
  return cs;
}

Registry& DefaultRegistry() {
  static Registry* r = new Registry();  // never destroyed: collectors may render at exit
  return *r;
}

std::string GatherAll(std::initializer_list<const Registry*> registries) {
  std::map<std::string, std::shared_ptr<Collector>> all;
  for (const Registry* r : registries) {
    if (!r) continue;
    // emplace leaves an existing key alone, so when two registries share a name the one listed
    // first wins. The move empties only the copied list, not the registry, and the map puts the
    // combined output in name order.
    for (auto& c : r->Collectors()) all.emplace(c->Name(), std::move(c));
  }
  std::string out;
  for (const auto& [name, c] : all) c->Render(out);
  return out;
}

namespace {

template <class M>
class FuncCollector : public Collector {
 public:
  FuncCollector(Opts opts, std::function<Samples()> read)
      : proto_(std::move(opts)), read_(std::move(read)) {}
  std::string Name() const override { return proto_.Name(); }
  Status Validate() const override { return proto_.Validate(); }
  void Render(std::string& out) const override {
    // Starting from an empty Vec means label sets the callback no longer returns vanish from the
    // output. An unlabelled metric still renders as zero when the callback returns nothing.
    Vec<M> v(proto_.opts());
    for (const auto& [labels, value] : read_()) {
      // Skipped here because WithLabelValues would log an error and create a stray metric for it.
      if (labels.size() != proto_.opts().labels.size()) continue;
      if constexpr (std::is_same_v<M, Counter>) {
        // The counter starts at zero, so one Add yields the value itself, and a negative or NaN
        // value leaves zero. Samples with the same labels add up here, while for a gauge the last
        // one wins.
        v.WithLabelValues(labels).Add(value);
      } else {
        v.WithLabelValues(labels).Set(value);
      }
    }
    v.Render(out);
  }

 private:
  Vec<M> proto_;  // names, help and labels
  std::function<Samples()> read_;
};

// Fields of /proc/self/stat after the command name: 0 is field 3 (state).
std::vector<std::string> ProcStatFields() {
  std::ifstream stat("/proc/self/stat");
  std::string content((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::vector<std::string> out;
  auto close = content.rfind(')');
  // substr throws when the start lies beyond the end, so a line cut off right after the ')'
  // returns no fields instead.
  if (close == std::string::npos || close + 2 > content.size()) return out;
  std::istringstream fields(content.substr(close + 2));
  for (std::string f; fields >> f;) out.push_back(f);
  return out;
}

// field uses the numbering of the proc manual page, where the first entry of f is field 3: field
// 14 is index 11. A missing field reads as 0, and a number below 3 wraps to a huge index and gives
// 0 too.
double ProcStatNumber(const std::vector<std::string>& f, int field) {
  std::size_t i = static_cast<std::size_t>(field - 3);
  if (i >= f.size()) return 0;
  return std::strtod(f[i].c_str(), nullptr);
}

double OpenFds() {
  // The error_code overloads report failure without throwing, so an unreadable directory gives 0.
  std::error_code ec;
  double n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n > 0 ? n - 1 : 0;  // the iterator's own descriptor
}

double MaxFds() {
  struct rlimit rl {};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return 0;
  return rl.rlim_cur == RLIM_INFINITY ? std::numeric_limits<double>::infinity()
                                      : static_cast<double>(rl.rlim_cur);
}

// The empty label list matches collectors declared without labels; with any labels declared,
// Render would skip this sample.
Samples One(double v) { return {{{}, v}}; }

}  // namespace

// read runs at each render, possibly long after this call, so whatever it captures must live as
// long as the collector.
std::shared_ptr<Collector> NewGaugeFunc(Opts opts, std::function<Samples()> read) {
  return std::make_shared<FuncCollector<Gauge>>(std::move(opts), std::move(read));
}

std::shared_ptr<Collector> NewCounterFunc(Opts opts, std::function<Samples()> read) {
  return std::make_shared<FuncCollector<Counter>>(std::move(opts), std::move(read));
}

std::vector<std::shared_ptr<Collector>> NewProcessCollectors(bool withStartTime) {
  const auto none = Stability::kNone;
  std::vector<std::shared_ptr<Collector>> out;
  out.push_back(NewCounterFunc(
      {.name = "process_cpu_seconds_total", .help = "Total user and system CPU time spent in seconds.",
       .stability = none},
      [] {
        const auto f = ProcStatFields();
        const double hz = static_cast<double>(::sysconf(_SC_CLK_TCK));
        // Fields 14 and 15 are user and system time in clock ticks: 250 and 50 ticks at 100 per
        // second give 3 seconds.
        return One(hz > 0 ? (ProcStatNumber(f, 14) + ProcStatNumber(f, 15)) / hz : 0);
      }));
  // Field 24 counts pages, so it is multiplied by the page size: 2560 pages of 4096 bytes are
  // 10485760 bytes. Field 23, used for virtual memory below, is already in bytes.
  out.push_back(NewGaugeFunc(
      {.name = "process_resident_memory_bytes", .help = "Resident memory size in bytes.", .stability = none},
      [] { return One(ProcStatNumber(ProcStatFields(), 24) * static_cast<double>(::sysconf(_SC_PAGESIZE))); }));
  out.push_back(NewGaugeFunc(
      {.name = "process_virtual_memory_bytes", .help = "Virtual memory size in bytes.", .stability = none},
      [] { return One(ProcStatNumber(ProcStatFields(), 23)); }));
  out.push_back(NewGaugeFunc(
      {.name = "process_open_fds", .help = "Number of open file descriptors.", .stability = none},
      [] { return One(OpenFds()); }));
  out.push_back(NewGaugeFunc(
      {.name = "process_max_fds", .help = "Maximum number of open file descriptors.", .stability = none},
      [] { return One(MaxFds()); }));
  if (withStartTime) out.push_back(NewProcessStartTimeGauge());
  return out;
}

}  // namespace base::metrics
