/*
 * Collects metric values in memory and renders them as text when asked. Observe files a sample
 * under the series for its label values and counts it in one bucket; Write later adds the buckets
 * up into running totals. Gather holds the registry's mutex while each collector writes itself,
 * and a histogram then takes its own mutex, so the locks nest in that order. A gauge needs no lock
 * because its value is atomic.
 */
#include "snapshot/pkg/metrics/registry.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <numeric>
#include <sstream>

#include "base/strconv.h"

namespace tarnwick::metrics {

namespace {

std::string Help(const std::string& help) { return fmt::format("[{}] {}", "ALPHA", help); }

// Label values sit between double quotes on one line, so a quote, a backslash or a line break
// inside one would cut the sample short: a"b becomes a\"b.
std::string EscapeLabel(const std::string& v) {
  std::string out;
  for (char c : v) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

}  // namespace

HistogramVec::HistogramVec(std::string name, std::string help, std::vector<double> buckets,
                           std::vector<std::string> labelNames)
    : name_(std::move(name)), help_(std::move(help)), buckets_(std::move(buckets)),
      labelNames_(std::move(labelNames)) {
  // Sorts indices, not names, so that values can be reordered the same way: names {"b", "a"} give
  // the order {1, 0}.
  sortedLabelOrder_.resize(labelNames_.size());
  std::iota(sortedLabelOrder_.begin(), sortedLabelOrder_.end(), 0);
  std::sort(sortedLabelOrder_.begin(), sortedLabelOrder_.end(),
            [&](std::size_t a, std::size_t b) { return labelNames_[a] < labelNames_[b]; });
}

void HistogramVec::Observe(const std::vector<std::string>& labelValues, double v) {
  std::vector<std::string> key;
  // A missing value becomes an empty string and surplus values are ignored.
  for (std::size_t i : sortedLabelOrder_) key.push_back(i < labelValues.size() ? labelValues[i] : "");
  std::lock_guard lock(mu_);
  Series& s = series_[key];
  if (s.counts.empty()) s.counts.assign(buckets_.size(), 0);
  for (std::size_t b = 0; b < buckets_.size(); ++b) {
    // Relies on ascending bounds: the first bound not below v takes the sample. With bounds 1 and
    // 2.5, v = 1 counts under 1 and v = 2 under 2.5; v = 3 fits neither and shows up only in
    // count, which Write prints as +Inf.
    if (v <= buckets_[b]) {
      ++s.counts[b];
      break;
    }
  }
  ++s.count;
  s.sum += v;
}

void HistogramVec::Write(std::string& out) const {
  std::lock_guard lock(mu_);
  // Without samples even the HELP and TYPE lines are left out.
  if (series_.empty()) return;
  out += fmt::format("# HELP {} {}\n# TYPE {} histogram\n", name_, Help(help_), name_);
  for (const auto& [key, s] : series_) {
    std::string labels;
    for (std::size_t k = 0; k < key.size(); ++k) {
      labels += fmt::format("{}=\"{}\",", labelNames_[sortedLabelOrder_[k]], EscapeLabel(key[k]));
    }
    // Stored counts 1, 0, 2 are printed as 1, 1, 3.
    std::uint64_t cumulative = 0;
    for (std::size_t b = 0; b < buckets_.size(); ++b) {
      cumulative += s.counts[b];
      out += fmt::format("{}_bucket{{{}le=\"{}\"}} {}\n", name_, labels, base::FormatFloat(buckets_[b]),
                         cumulative);
    }
    out += fmt::format("{}_bucket{{{}le=\"+Inf\"}} {}\n", name_, labels, s.count);
    // The sum and count lines have no le label, so the trailing comma is cut off here; with no
    // labels at all the braces go too.
    std::string plain = labels.empty() ? "" : "{" + labels.substr(0, labels.size() - 1) + "}";
    out += fmt::format("{}_sum{} {}\n", name_, plain, base::FormatFloat(s.sum));
    out += fmt::format("{}_count{} {}\n", name_, plain, s.count);
  }
}

void Gauge::Write(std::string& out) const {
  out += fmt::format("# HELP {} {}\n# TYPE {} gauge\n{} {}\n", name_, Help(help_), name_, name_,
                     base::FormatFloat(value_.load()));
}

std::shared_ptr<Gauge> NewProcessStartTimeGauge() {
  auto g = std::make_shared<Gauge>("process_start_time_seconds",
                                   "Start time of the process since unix epoch in seconds.");
  // The current time is the fallback when /proc cannot be read or parsed.
  double start = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  // Field 22 of /proc/self/stat is the start in clock ticks after boot; "btime" in /proc/stat
  // is the boot time in seconds.
  std::ifstream statFile("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
  std::ifstream procStat("/proc/stat");
  std::string line;
  double btime = -1;
  while (std::getline(procStat, line)) {
    if (line.rfind("btime ", 0) == 0) btime = std::stod(line.substr(6));
  }
  // The command name stands in parentheses and may itself contain spaces or a ')', so only the
  // last ')' marks its end. The +2 skips it and the space after it.
  auto paren = stat.rfind(')');
  if (paren != std::string::npos && btime >= 0) {
    std::istringstream fields(stat.substr(paren + 2));
    std::string f;
    // Fields after the command start at field 3; the start time is field 22.
    for (int i = 3; i <= 22 && fields >> f; ++i) {
      if (i == 22) {
        long ticks = sysconf(_SC_CLK_TCK);
        // With btime 1000, 250 ticks and 100 ticks per second, the start is 1002.5.
        if (ticks > 0) start = btime + std::stod(f) / static_cast<double>(ticks);
      }
    }
  }
  g->Set(start);
  return g;
}

base::Status Registry::Register(std::shared_ptr<Collector> c) {
  std::lock_guard lock(mu_);
  // The name is the map key, so a second collector of the same name is refused and the first one
  // stays.
  if (collectors_.contains(c->Name())) {
    return base::Fail(fmt::format("duplicate metrics collector registration attempted: {}", c->Name()));
  }
  collectors_.emplace(c->Name(), std::move(c));
  return base::Ok();
}

std::string Registry::Gather() const {
  std::lock_guard lock(mu_);
  std::string out;
  for (const auto& [name, c] : collectors_) c->Write(out);
  return out;
}

}  // namespace tarnwick::metrics
