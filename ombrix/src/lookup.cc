#include "ombrix/lookup.h"

#include <memory>
#include <mutex>

#include "ombrix/areas/Project.h"

namespace ombrix {

bool IsID(std::string_view s) {
  if (s == "-1") return true;
  static constexpr int kGroups[] = {8, 4, 4, 4, 12};
  std::size_t i = 0;
  for (int g = 0; g < 5; ++g) {
    if (g > 0) {
      if (i >= s.size() || s[i] != '-') return false;
      ++i;
    }
    for (int k = 0; k < kGroups[g]; ++k, ++i) {
      if (i >= s.size()) return false;
      char c = s[i];
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
  }
  return i == s.size();
}

namespace {

struct ProjectOption {
  std::mutex mu;  // guards project; held across the one lookup so it runs once
  std::string project;
};

}  // namespace

OptionFunc WithProject(std::string project) {
  auto state = std::make_shared<ProjectOption>();
  state->project = std::move(project);
  return [state](OmbrixClient& c, ParamsBase& p) -> base::Status {
    auto* setter = dynamic_cast<ProjectIDSetter*>(&p);
    if (!setter) return base::Ok();
    std::string project;
    {
      std::lock_guard<std::mutex> l(state->mu);
      if (state->project.empty()) return base::Ok();
      if (!IsID(state->project)) {
        auto r = c.Project->GetProjectID(state->project);
        if (r.error) return base::Fail(*r.error);
        state->project = r.value;
      }
      project = state->project;
    }
    setter->SetProjectid(project);
    return base::Ok();
  };
}

namespace detail {

base::Status RunOptions(OmbrixClient& c, ParamsBase& p, const std::vector<OptionFunc>& opts) {
  std::vector<OptionFunc> all = c.Options();  // a copy: the client's list is never changed
  all.insert(all.end(), opts.begin(), opts.end());
  for (const auto& o : all) {
    if (!o) continue;
    if (auto st = o(c, p); !st) return st;
  }
  return base::Ok();
}

std::string NoMatch(std::string_view what, const std::string& rendered) {
  return fmt::format("No match found for {}: {}", what, rendered);
}

std::string NoExactMatch(std::string_view what, const std::string& rendered) {
  return fmt::format("Could not find an exact match for {}: {}", what, rendered);
}

std::string ManyHits(std::string_view item, std::string_view id) {
  return fmt::format("There is more then one result for {} UUID: {}!", item, id);
}

bool IsMalformedID(const base::Error& e, std::string_view id) {
  return e.Message().find(fmt::format(
             "Invalid parameter id value={} due to incorrect long value format, or entity does not exist",
             id)) != std::string::npos;
}

}  // namespace detail
}  // namespace ombrix
