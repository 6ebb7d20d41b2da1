/*
 * Registers the client and leader election flags in one of two styles and turns the parsed client
 * flags into a RestConfig. Constant tables hold the name, default and usage text of an option for
 * both styles, and Add passes the matching entry to a FlagSet method. The flags are bound to the
 * fields by address, so the object must stay in place until parsing is done, and Build belongs
 * after that.
 */
#include "kube/controller_flags.h"

namespace kube {

namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

template <class T>
struct Spelling {
  const char* name;
  T def;
  const char* usage;
};

// One option in both spellings: the controller manager's, then the sidecars'.
template <class T>
struct Option {
  Spelling<T> controllerManager, sidecar;
  // A style other than kSidecar gets the controller manager's entry.
  const Spelling<T>& In(FlagStyle style) const { return style == FlagStyle::kSidecar ? sidecar : controllerManager; }
};

const Option<const char*> kKubeconfig{
    {"kubeconfig", "", "Path to kubeconfig file with authorization and master location information."},
    {"kubeconfig", "", "Absolute path to the kubeconfig file. Required only when running out of cluster."}};
// The flag name is the same in both styles but the defaults are not: 20 with a burst of 30 for the
// controller manager, 5 with a burst of 10 for the sidecars.
const Option<float> kQPS{
    {"kube-api-qps", 20, "QPS to use while talking with kubernetes apiserver."},
    {"kube-api-qps", 5, "QPS to use while communicating with the kubernetes apiserver. Defaults to 5.0."}};
const Option<int> kBurst{
    {"kube-api-burst", 30, "Burst to use while talking with kubernetes apiserver."},
    {"kube-api-burst", 10, "Burst to use while communicating with the kubernetes apiserver. Defaults to 10."}};
// Both name and default depend on the style: election is on for the controller manager and must be
// asked for in a sidecar.
const Option<bool> kElect{
    {"leader-elect", true, "Start a leader election client and gain leadership before executing the main loop."},
    {"leader-election", false, "Enables leader election."}};
const Option<nanoseconds> kLeaseDuration{
    {"leader-elect-lease-duration", 15s,
     "The duration that non-leader candidates will wait after observing a leadership renewal until "
     "attempting to acquire leadership of a led but unrenewed leader slot."},
    {"leader-election-lease-duration", 15s,
     "Duration, in seconds, that non-leader candidates will wait to force acquire leadership. "
     "Defaults to 15 seconds."}};
const Option<nanoseconds> kRenewDeadline{
    {"leader-elect-renew-deadline", 10s,
     "The interval between attempts by the acting master to renew a leadership slot before it stops "
     "leading. This must be less than the lease duration."},
    {"leader-election-renew-deadline", 10s,
     "Duration, in seconds, that the acting leader will retry refreshing leadership before giving up. "
     "Defaults to 10 seconds."}};
// The defaults keep retry period < renew deadline < lease duration in both styles: 2s or 5s, then
// 10s, then 15s. Keep that order when changing one of them.
const Option<nanoseconds> kRetryPeriod{
    {"leader-elect-retry-period", 2s,
     "The duration the clients should wait between attempting acquisition and renewal of a leadership."},
    {"leader-election-retry-period", 5s,
     "Duration, in seconds, the LeaderElector clients should wait between tries of actions. Defaults "
     "to 5 seconds."}};

// Registers p under the option's spelling of `style` with the FlagSet method `var`.
template <class P, class T, class Var>
void Add(base::flags::FlagSet& fs, Var var, P* p, const Option<T>& option, FlagStyle style) {
  // The field's type P and the default's type T are deduced separately, so a table can hold a
  // literal whose type differs from the field's.
  const Spelling<T>& s = option.In(style);
  (fs.*var)(p, s.name, s.def, s.usage);
}

}  // namespace

void ClientFlags::AddFlags(base::flags::FlagSet& fs, FlagStyle style) {
  using base::flags::FlagSet;
  Add(fs, &FlagSet::StringVar, &kubeconfig, kKubeconfig, style);
  Add(fs, &FlagSet::Float32Var, &qps, kQPS, style);
  Add(fs, &FlagSet::IntVar, &burst, kBurst, style);
}

// The limits are set last because neither config source fills them in. RateLimiterFor gives them
// their meaning: a qps of 0 falls back to its own defaults and ignores burst, and a negative one
// turns limiting off.
base::Result<RestConfig> ClientFlags::Build() const {
  auto config = BuildConfigFromFlags(kubeconfig);
  if (!config) return config;
  config->qps = qps;
  config->burst = burst;
  return config;
}

void LeaderElectionFlags::AddFlags(base::flags::FlagSet& fs, FlagStyle style) {
  using base::flags::FlagSet;
  Add(fs, &FlagSet::BoolVar, &enabled, kElect, style);
  Add(fs, &FlagSet::DurationVar, &leaseDuration, kLeaseDuration, style);
  Add(fs, &FlagSet::DurationVar, &renewDeadline, kRenewDeadline, style);
  Add(fs, &FlagSet::DurationVar, &retryPeriod, kRetryPeriod, style);
}

}  // namespace kube
