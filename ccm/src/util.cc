// Protocols, annotations, names and list helpers of the provider.
#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <regex>

#include <fmt/format.h>

#include "base/log.h"
#include "ccm/provider.h"

namespace ccm {

// A protocol's text form is its balancer name, so RuleName, which calls this, gives tcp and
// tcp-proxy different texts.
std::string String(LoadBalancerProtocol p) { return OXProtocol(p); }

// These names are the ones ProtocolFromLoadBalancer reads back, so the two must change together.
// Any other value gives an empty string, which that function turns into Invalid.
std::string OXProtocol(LoadBalancerProtocol p) {
  switch (p) {
    case LoadBalancerProtocol::TCP: return "tcp";
    case LoadBalancerProtocol::UDP: return "udp";
    case LoadBalancerProtocol::TCPProxy: return "tcp-proxy";
    default: return "";
  }
}

// This is the transport protocol alone: TCPProxy becomes "tcp" because the PROXY protocol header
// travels inside an ordinary TCP connection.
std::string IPProtocol(LoadBalancerProtocol p) {
  switch (p) {
    case LoadBalancerProtocol::TCP:
    case LoadBalancerProtocol::TCPProxy: return "tcp";
    case LoadBalancerProtocol::UDP: return "udp";
    default: return "";
  }
}

LoadBalancerProtocol ProtocolFromServicePort(const kube::ServicePort& port, const kube::Service& service) {
  // The annotation belongs to the Service, so it switches all of its TCP ports together and leaves
  // UDP ports alone. Protocol names are compared case-sensitively, and one other than "TCP" or
  // "UDP" gives Invalid.
  bool proxy = getBoolFromServiceAnnotation(service, kAnnotationProxyProtocol, false);
  if (port.protocol == "TCP") return proxy ? LoadBalancerProtocol::TCPProxy : LoadBalancerProtocol::TCP;
  if (port.protocol == "UDP") return LoadBalancerProtocol::UDP;
  return LoadBalancerProtocol::Invalid;
}

LoadBalancerProtocol ProtocolFromLoadBalancer(std::string_view protocol) {
  if (protocol == "tcp") return LoadBalancerProtocol::TCP;
  if (protocol == "udp") return LoadBalancerProtocol::UDP;
  if (protocol == "tcp-proxy") return LoadBalancerProtocol::TCPProxy;
  return LoadBalancerProtocol::Invalid;
}

std::string getStringFromServiceAnnotation(const kube::Service& service, const std::string& annotationKey,
                                           const std::string& defaultSetting) {
  LOG_V(4, "getStringFromServiceAnnotation({}/{}, {}, {})", service.meta.namespace_, service.meta.name,
        annotationKey, defaultSetting);
  // Presence decides, not content: an annotation set to an empty string is returned as it is, and
  // the default applies only when the key is absent.
  auto it = service.meta.annotations.find(annotationKey);
  if (it != service.meta.annotations.end()) {
    LOG_V(4, "Found a Service Annotation: {} = {}", annotationKey, it->second);
    return it->second;
  }
  if (!defaultSetting.empty()) {
    LOG_V(4, "Could not find a Service Annotation; falling back on cloud-config setting: {} = {}", annotationKey,
          defaultSetting);
  }
  return defaultSetting;
}

bool getBoolFromServiceAnnotation(const kube::Service& service, const std::string& annotationKey,
                                  bool defaultSetting) {
  LOG_V(4, "getBoolFromServiceAnnotation({}/{}, {}, {})", service.meta.namespace_, service.meta.name,
        annotationKey, defaultSetting);
  auto it = service.meta.annotations.find(annotationKey);
  if (it == service.meta.annotations.end()) {
    LOG_V(4, "Could not find a Service Annotation; falling back to default setting: {} = {}", annotationKey,
          defaultSetting);
    return defaultSetting;
  }
  // Only the exact texts "true" and "false" count. A value such as "True" or "1" leaves the
  // default in force, and the log line then shows that default.
  bool value = defaultSetting;
  if (it->second == "true") value = true;
  else if (it->second == "false") value = false;
  LOG_V(4, "Found a Service Annotation: {} = {}", annotationKey, value);
  return value;
}

namespace {

std::string Trim(std::string_view s) {
  auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// An IP network in CIDR notation: an IPv4 or IPv6 address, "/", a prefix length in range.
std::optional<std::string> CidrError(const std::string& cidr) {
  auto slash = cidr.find('/');
  if (slash == std::string::npos) return fmt::format("invalid CIDR address: {}", cidr);
  std::string addr = cidr.substr(0, slash);
  std::string_view bits = std::string_view(cidr).substr(slash + 1);
  unsigned char buf[16];
  int max = 0;
  // A colon selects IPv6 parsing, and the family that parses sets the longest prefix, 32 or 128.
  // If max stays 0 the address did not parse. Host bits set beyond the prefix are accepted.
  if (addr.find(':') == std::string::npos) {
    if (inet_pton(AF_INET, addr.c_str(), buf) == 1) max = 32;
  } else if (inet_pton(AF_INET6, addr.c_str(), buf) == 1) {
    max = 128;
  }
  int n = -1;
  // Up to three digits without a leading zero are accepted, which also keeps the number well
  // inside an int. "/8" gives 8; "/08" and "/" leave n at -1 and fail the range check; "/33"
  // parses but exceeds 32 for IPv4.
  bool digits = !bits.empty() && bits.size() <= 3 &&
                std::all_of(bits.begin(), bits.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
                !(bits.size() > 1 && bits[0] == '0');
  if (digits) std::from_chars(bits.data(), bits.data() + bits.size(), n);
  if (max == 0 || n < 0 || n > max) return fmt::format("invalid CIDR address: {}", cidr);
  return std::nullopt;
}

}  // namespace

base::Result<std::vector<std::string>> getCIDRList(const kube::Service& service) {
  std::string text = getStringFromServiceAnnotation(service, kAnnotationSourceCidrs, kDefaultSourceCidr);
  std::vector<std::string> out;
  // An annotation that is present but empty yields an empty list, not the default range. Without
  // this return, SplitAll would hand back one empty entry and CidrError would refuse it.
  if (text.empty()) return out;
  for (auto& part : SplitAll(text, ',')) {
    std::string entry = Trim(part);
    // One bad entry fails the whole list, so callers get either all ranges or none. A trailing
    // comma counts as bad too, because it leaves an empty last entry.
    if (auto err = CidrError(entry)) {
      auto cause = base::Error::New(*err);
      return base::Fail(base::Error::WithCause(
          fmt::format("invalid CIDR {} in annotation {}: {}", entry, kAnnotationSourceCidrs, *err), cause));
    }
    out.push_back(entry);
  }
  return out;
}

// Order is ignored but duplicates count: {a, a, b} against {a, b, b} has equal sizes, yet the
// second b takes its count from 0 to -1 and the result is false.
bool compareStringSlice(const std::vector<std::string>& x, const std::vector<std::string>& y) {
  if (x.size() != y.size()) return false;
  std::map<std::string, long> counts;
  for (const auto& s : x) ++counts[s];
  for (const auto& s : y) {
    // Since the sizes are equal, a surplus of one string means a shortage of another. If no count
    // drops below zero, all of them end at zero and no second pass is needed.
    if (--counts[s] < 0) return false;
  }
  return true;
}

std::string ListText(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? " " : "") + items[i];
  return out + "]";
}

// Balancer rule lists are split at spaces, firewall lists at commas. Empty text gives no entries
// here, but two spaces in a row still produce an empty one.
std::vector<std::string> SplitRuleCidrs(std::string_view cidrlist) {
  std::vector<std::string> out;
  if (cidrlist.empty()) return out;
  for (auto& part : SplitAll(cidrlist, ' ')) out.push_back(Trim(part));
  return out;
}

// Unlike SplitRuleCidrs, this does not trim, and it returns one empty string for empty text, so
// the result has at least one element.
std::vector<std::string> SplitFirewallCidrs(std::string_view cidrlist) { return SplitAll(cidrlist, ','); }

// The name depends on the uid alone, so the same Service gets the same name on every call. A
// 36-character UUID loses its four hyphens, the leading "a" makes 33 characters, and the cut to 32
// drops the last digit.
std::string LoadBalancerNameOf(const kube::Service& service) {
  std::string name = "a";
  for (char c : service.meta.uid)
    if (c != '-') name += c;
  if (name.size() > 32) name.resize(32);
  return name;
}

// Port 80 over TCP gives the balancer name followed by "-tcp-80". Because the protocol is part of
// the name, switching a port to tcp-proxy changes its rule name.
std::string RuleName(const std::string& balancer, LoadBalancerProtocol protocol, std::int32_t port) {
  return fmt::format("{}-{}-{}", balancer, String(protocol), port);
}

base::Status ValidateIngressHostname(const std::string& hostname) {
  unsigned char buf[16];
  // Addresses must be refused before the label check, because the dotted digits of an IPv4 address
  // would pass the pattern below.
  if (inet_pton(AF_INET, hostname.c_str(), buf) == 1 || inet_pton(AF_INET6, hostname.c_str(), buf) == 1) {
    return base::Fail(fmt::format("invalid value \"{}\" in annotation {}: must be a DNS name, not an IP address",
                                  hostname, kAnnotationHostname));
  }
  static const std::regex label("^[a-z0-9]([-a-z0-9]*[a-z0-9])?$");
  bool ok = !hostname.empty() && hostname.size() <= 253;
  if (ok) {
    // SplitAll keeps empty parts, so "a..b" and a name with a trailing dot produce an empty label,
    // which the pattern refuses.
    for (const auto& part : SplitAll(hostname, '.')) {
      if (part.size() > 63 || !std::regex_match(part, label)) {
        ok = false;
        break;
      }
    }
  }
  if (!ok) {
    return base::Fail(fmt::format(
        "invalid value \"{}\" in annotation {}: must be a lowercase RFC 1123 subdomain", hostname,
        kAnnotationHostname));
  }
  return base::Ok();
}

std::string getInstanceIDFromProviderID(const std::string& providerID) {
  auto parts = std::string_view(providerID);
  auto first = parts.find("://");
  if (first == std::string_view::npos) return providerID;
  auto rest = parts.substr(first + 3);
  auto second = rest.find("://");
  return std::string(second == std::string_view::npos ? rest : rest.substr(0, second));
}

std::string getProviderIDFromInstanceID(const std::string& instanceID) {
  return fmt::format("{}://{}", kProviderName, instanceID);
}

// "Small 2-4" becomes "Small24"; a name without ASCII letters or digits gives an empty string.
std::string InstanceTypeFromOffering(const std::string& offering) {
  // Removing every match of ([^A-Za-z0-9][^-A-Za-z0-9_.]*)?[^A-Za-z0-9] keeps exactly the
  // ASCII letters and digits; labels hold at most 63 bytes.
  std::string out;
  for (char c : offering) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) out += c;
  }
  // Only single-byte characters are left by now, so this cut cannot split one.
  if (out.size() > 63) out.resize(63);
  return out;
}

std::string HostNameOfNode(const std::string& nodeName) {
  // Without a dot, find returns npos and substr keeps the whole name.
  std::string out = nodeName.substr(0, nodeName.find('.'));
  // The cast matters: std::tolower is undefined for negative values, which a plain char can hold
  // for non-ASCII bytes.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool TaggedFor(const std::vector<ombrix::Tags>& tags, const std::string& uid) {
  // Without this guard, a tag with an empty value would match a Service that has no uid.
  if (uid.empty()) return false;
  for (const auto& t : tags)
    if (t.Key == kTagServiceUID && t.Value == uid) return true;
  return false;
}

namespace {
// RuleDescription writes these texts and OriginOfRule matches them exactly. If the wording
// changes, descriptions written earlier are no longer recognised.
constexpr std::string_view kRuleOursPrefix = "ombrix-ccm: address associated by the controller, allocated ";
constexpr std::string_view kRuleHeld = "ombrix-ccm: address held before the load balancer used it";
}  // namespace

std::string RuleDescription(const AddressOrigin& origin) {
  switch (origin.kind) {
    case AddressOrigin::kOurs:
      return std::string(kRuleOursPrefix) + origin.allocated;
    case AddressOrigin::kHeld:
      return std::string(kRuleHeld);
    case AddressOrigin::kUnknown:
      break;
  }
  return std::string();
}

AddressOrigin OriginOfRule(std::string_view description) {
  if (description == kRuleHeld) return AddressOrigin::Held();
  // The prefix alone is not enough: with no allocation text after it, the rule falls through to
  // the default origin, as does any unrelated description.
  if (description.starts_with(kRuleOursPrefix) && description.size() > kRuleOursPrefix.size())
    return AddressOrigin::Ours(std::string(description.substr(kRuleOursPrefix.size())));
  return {};
}

namespace {
constexpr std::string_view kAclReasonPrefix = "ombrix-ccm: load balancer of Service ";
}  // namespace

std::string AclReason(const std::string& uid) { return std::string(kAclReasonPrefix) + uid; }

// Undoes AclReason. An empty result means the reason lacks the prefix or has no uid after it.
std::string AclReasonUID(std::string_view reason) {
  if (!reason.starts_with(kAclReasonPrefix)) return std::string();
  return std::string(reason.substr(kAclReasonPrefix.size()));
}

// Ownership takes two tags: the Service's uid and an allocation text equal to the address's
// current one. An address without the allocation tag counts as not owned.
bool AddressOwnedBy(const ombrix::PublicIpAddress& ip, const std::string& uid) {
  if (!TaggedFor(ip.Tags, uid)) return false;
  // Tags that outlived a release must not claim the address's next allocation.
  for (const auto& t : ip.Tags)
    if (t.Key == kTagAllocated) return t.Value == ip.Allocated;
  return false;
}

bool AddressOwnedByOther(const ombrix::PublicIpAddress& ip, const std::string& uid) {
  // The first uid tag naming a different Service settles the answer. It goes through
  // AddressOwnedBy, so a tag left from an earlier allocation does not count as another owner.
  for (const auto& t : ip.Tags)
    if (t.Key == kTagServiceUID && t.Value != uid) return AddressOwnedBy(ip, t.Value);
  return false;
}

std::optional<kube::WallTime> ParseAllocated(std::string_view text) {
  // The server writes the offset without a colon ("+0000"); RFC 3339 wants one.
  std::string t(text);
  const size_t sign = t.size() >= 5 ? t.size() - 5 : std::string::npos;
  // For a 24-character time ending in "+0000", sign is 19 and the colon goes in before the last
  // two digits, giving "+00:00". Text ending in "Z" or in an offset with a colon fails this test
  // and is parsed unchanged.
  if (sign != std::string::npos && (t[sign] == '+' || t[sign] == '-') &&
      std::all_of(t.begin() + sign + 1, t.end(), [](char c) { return c >= '0' && c <= '9'; }))
    t.insert(t.size() - 2, ":");
  auto parsed = kube::ParseTime(t);
  if (!parsed) return std::nullopt;
  return *parsed;
}

// Doubled braces are fmt's escape for one literal brace, so a tcp rule ends in "[80-80] (tcp)}".
// ICMP rules show type and code instead of ports, and other protocols show neither.
std::string ruleToString(const ombrix::FirewallRule* rule) {
  if (!rule) return "nil";
  if (rule->Protocol == "tcp" || rule->Protocol == "udp") {
    return fmt::format("{{[{}] -> {}:[{}-{}] ({})}}", rule->Cidrlist, rule->Ipaddress, rule->Startport,
                       rule->Endport, rule->Protocol);
  }
  if (rule->Protocol == "icmp") {
    return fmt::format("{{[{}] -> {} [{},{}] ({})}}", rule->Cidrlist, rule->Ipaddress, rule->Icmptype,
                       rule->Icmpcode, rule->Protocol);
  }
  return fmt::format("{{[{}] -> {} ({})}}", rule->Cidrlist, rule->Ipaddress, rule->Protocol);
}

std::string rulesToString(const std::vector<ombrix::FirewallRule>& rules) {
  std::string out;
  for (std::size_t i = 0; i < rules.size(); ++i) out += (i ? ", " : "") + ruleToString(&rules[i]);
  return out;
}

}  // namespace ccm
