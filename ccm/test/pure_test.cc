// Table tests of the provider's pure parts.
#include <gtest/gtest.h>

#include "ccm/config.h"
#include "ccm/provider.h"
#include "ccm/version.h"

namespace ccm {
namespace {

// Fixed inputs go through the provider's pure helpers, and the results are compared with literal
// expectations; no cluster or cloud is contacted. Config text, version strings, Service
// annotations, generated names, list helpers and firewall rule texts are covered. Most tests walk
// a local table of cases, where a flag or a null marks the inputs that must be refused. The
// annotation tests build their input through one small Service factory, and otherwise the tests
// share no state and can run in any order.
TEST(ReadConfig, Cases) {
  struct Case {
    const char* text;
    bool ok;
    OXGlobal want;
  } cases[] = {
      {"[Global]\napi-url = https://ox/client/api\napi-key = k\nsecret-key = s\n", true,
       {"https://ox/client/api", "k", "s", false, "", "", ""}},
      {"[global]\nAPI-URL = u\nApi-Key = k\nSECRET-KEY = s\nssl-no-verify\nproject-id = p\nzone = z\nregion = r\n", true,
       {"u", "k", "s", true, "p", "z", "r"}},
      {"[Global]\nsecret-key = \"a;b#c\" ; comment\nssl-no-verify = off\n", true, {"", "", "a;b#c", false, "", "", ""}},
      {"[Global]\nssl-no-verify = maybe\n", false, {}},
      {"[Global]\ntimeout = 5\n", false, {}},
      {"[Global]\napi-url = u\n[Other]\n", false, {}},
      {"[Global]\napi-key\n", false, {}},
  };
  // Section and key names match in any letter case, and a bare `ssl-no-verify` means true. Quotes
  // keep `;` and `#` in a value, so `"a;b#c" ; comment` yields `a;b#c`. An unknown key, an unknown
  // section, a bare `api-key` or a boolean such as `maybe` fails the whole read.
  for (const auto& c : cases) {
    auto r = readConfig(std::string_view(c.text));
    // This must be a fatal assertion: the lines below read either the error or the value, and
    // which one exists depends on this outcome.
    ASSERT_EQ(r.has_value(), c.ok) << c.text;
    if (!c.ok) {
      EXPECT_TRUE(r.error().Message().starts_with("could not parse cloud provider config: ")) << r.error().Message();
      continue;
    }
    const auto& g = r->Global;
    EXPECT_EQ(g.APIURL, c.want.APIURL) << c.text;
    EXPECT_EQ(g.APIKey, c.want.APIKey);
    EXPECT_EQ(g.SecretKey, c.want.SecretKey);
    EXPECT_EQ(g.SSLNoVerify, c.want.SSLNoVerify) << c.text;
    EXPECT_EQ(g.ProjectID, c.want.ProjectID);
    EXPECT_EQ(g.Zone, c.want.Zone);
    EXPECT_EQ(g.Region, c.want.Region);
  }
  // Having no config at all is not an error; it gives empty settings.
  auto none = readConfig(std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->Global.APIURL.empty());
}

TEST(Version, ServerTexts) {
  struct Case {
    const char* server;
    const char* want;  // nullptr: parse failure
  } cases[] = {
      {"4.20.1.0", "4.20.1"},         {"04.022.0.0", "4.22.0"},      {"v4.22.0.1", "4.22.0"},
      {" 4.22.0.0 ", "4.22.0"},       {"4.22.0-SNAPSHOT", "4.22.0-SNAPSHOT"},
      {"4.19.1.0-SNAPSHOT", "4.19.1"}, {"4.22", "4.22.0"},          {"4", "4.0.0"},
      {"", nullptr},                  {"4.22-SNAPSHOT", nullptr},    {"four.22.0", nullptr},
  };
  for (const auto& c : cases) {
    auto v = ParseTolerant(FirstThreeParts(c.server));
    if (!c.want) {
      EXPECT_FALSE(v) << c.server;
      continue;
    }
    ASSERT_TRUE(v) << c.server << ": " << v.error().Message();
    EXPECT_EQ(v->String(), c.want) << c.server;
  }
}

// The threshold is 4.22.0 itself. A pre-release sorts before its release, so `4.22.0-SNAPSHOT`
// still counts as below, whereas build metadata has no effect on the order and `4.22.0+build` does
// not.
TEST(Version, CidrUpdateThreshold) {
  struct Case {
    const char* v;
    bool below;
  } cases[] = {{"4.21.0", true}, {"4.22.0-SNAPSHOT", true}, {"4.22.0", false}, {"4.22.1", false}, {"5.0.0", false},
               {"4.22.0+build", false}};
  for (const auto& c : cases) {
    auto v = ParseSemVer(c.v);
    ASSERT_TRUE(v) << c.v;
    EXPECT_EQ(*v < CidrUpdateVersion(), c.below) << c.v;
  }
  // Pre-release identifiers compare one by one, and when all the shared ones are equal the shorter
  // list is lower.
  EXPECT_LT(*ParseSemVer("1.0.0-alpha"), *ParseSemVer("1.0.0-alpha.1"));
  EXPECT_LT(*ParseSemVer("1.0.0-alpha.beta"), *ParseSemVer("1.0.0-beta"));
  // Numeric identifiers compare as numbers, so 2 is below 11 although its text sorts after; next,
  // a numeric one is below an alphanumeric one.
  EXPECT_LT(*ParseSemVer("1.0.0-2"), *ParseSemVer("1.0.0-11"));
  EXPECT_LT(*ParseSemVer("1.0.0-11"), *ParseSemVer("1.0.0-a"));
}

kube::Service Svc(std::map<std::string, std::string> annotations) {
  kube::Service s;
  s.meta.name = "web";
  s.meta.namespace_ = "default";
  s.meta.annotations = std::move(annotations);
  return s;
}

TEST(Annotations, CIDRList) {
  struct Case {
    std::optional<std::string> value;
    std::vector<std::string> want;
    bool ok;
  } cases[] = {
      {std::nullopt, {"0.0.0.0/0"}, true},
      {"", {}, true},
      {" 10.0.0.0/8 , 192.168.0.0/16 ", {"10.0.0.0/8", "192.168.0.0/16"}, true},
      {"10.0.0.1/8", {"10.0.0.1/8"}, true},
      {"2001:db8::/32,10.0.0.0/8,10.0.0.0/8", {"2001:db8::/32", "10.0.0.0/8", "10.0.0.0/8"}, true},
      {"10.0.0.0/8,", {}, false},
      {"10.0.0.0/33", {}, false},
      {"10.0.0.0", {}, false},
      {"not-a-cidr/8", {}, false},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string> a;
    // The key is set only when the case has a value, which keeps "absent" distinct from "present
    // but empty".
    if (c.value) a[kAnnotationSourceCidrs] = *c.value;
    auto r = getCIDRList(Svc(a));
    ASSERT_EQ(r.has_value(), c.ok) << c.value.value_or("<absent>");
    if (c.ok) {
      EXPECT_EQ(*r, c.want);
    } else {
      EXPECT_TRUE(r.error().Message().starts_with("invalid CIDR ")) << r.error().Message();
      EXPECT_NE(r.error().Message().find(kAnnotationSourceCidrs), std::string::npos);
    }
  }
}

// Only the exact text `true` turns on the proxy protocol, and only for TCP; `True` and `1` leave
// plain TCP, and UDP ignores the annotation. Protocol names are case-sensitive too, in both
// directions of the mapping.
TEST(Annotations, ProtocolOfPorts) {
  struct Case {
    std::optional<std::string> proxy;
    const char* portProtocol;
    LoadBalancerProtocol want;
  } cases[] = {
      {std::nullopt, "TCP", LoadBalancerProtocolTCP}, {"true", "TCP", LoadBalancerProtocolTCPProxy},
      {"True", "TCP", LoadBalancerProtocolTCP},       {"1", "TCP", LoadBalancerProtocolTCP},
      {"true", "UDP", LoadBalancerProtocolUDP},       {"false", "SCTP", LoadBalancerProtocolInvalid},
      {std::nullopt, "tcp", LoadBalancerProtocolInvalid},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string> a;
    if (c.proxy) a[kAnnotationProxyProtocol] = *c.proxy;
    kube::ServicePort port;
    port.protocol = c.portProtocol;
    EXPECT_EQ(ProtocolFromServicePort(port, Svc(a)), c.want) << c.proxy.value_or("-") << " " << c.portProtocol;
  }
  EXPECT_EQ(String(LoadBalancerProtocolTCPProxy), "tcp-proxy");
  EXPECT_EQ(OXProtocol(LoadBalancerProtocolTCPProxy), "tcp-proxy");
  // The proxy variant is a balancer-level protocol; at IP level it is still tcp.
  EXPECT_EQ(IPProtocol(LoadBalancerProtocolTCPProxy), "tcp");
  EXPECT_EQ(IPProtocol(LoadBalancerProtocolInvalid), "");
  EXPECT_EQ(ProtocolFromLoadBalancer("tcp-proxy"), LoadBalancerProtocolTCPProxy);
  EXPECT_EQ(ProtocolFromLoadBalancer("TCP"), LoadBalancerProtocolInvalid);
  // An annotation that is present but empty wins over the default.
  EXPECT_EQ(getStringFromServiceAnnotation(Svc({{kAnnotationHostname, ""}}), kAnnotationHostname, "dflt"), "");
  EXPECT_EQ(getStringFromServiceAnnotation(Svc({}), kAnnotationHostname, "dflt"), "dflt");
}

TEST(Names, BalancerAndRules) {
  kube::Service s;
  s.meta.uid = "1b4e28ba-2fa1-11d2-883f-0016d3cca427";
  // The name is `a` plus the UID without dashes, cut to 32 characters: 1 + 32 hex digits make 33,
  // so the UID's final 7 is dropped.
  EXPECT_EQ(LoadBalancerNameOf(s), "a1b4e28ba2fa111d2883f0016d3cca42");
  EXPECT_EQ(RuleName(LoadBalancerNameOf(s), LoadBalancerProtocolTCPProxy, 443),
            "a1b4e28ba2fa111d2883f0016d3cca42-tcp-proxy-443");
  s.meta.uid = "ab-cd";
  EXPECT_EQ(LoadBalancerNameOf(s), "aabcd");
}

// The ID is the text between the first `://` and a following one, if any; input without a
// separator comes back unchanged.
TEST(Names, ProviderIDs) {
  struct Case {
    const char* in;
    const char* id;
  } cases[] = {{"external-ombrix://c2e4a6b8-1d3f-4a5c-9e7b-1a3c5e7b0001", "c2e4a6b8-1d3f-4a5c-9e7b-1a3c5e7b0001"},
               {"c2e4a6b8-1d3f-4a5c-9e7b-1a3c5e7b0001", "c2e4a6b8-1d3f-4a5c-9e7b-1a3c5e7b0001"},
               {"a://vm-1://rest", "vm-1"},
               {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(getInstanceIDFromProviderID(c.in), c.id) << c.in;
  EXPECT_EQ(getProviderIDFromInstanceID("vm-1"), "external-ombrix://vm-1");
  // The host name is the first label of the node name, in lower case.
  EXPECT_EQ(HostNameOfNode("Worker-1.Example.com"), "worker-1");
  EXPECT_EQ(HostNameOfNode("NODE"), "node");
}

TEST(Names, InstanceTypeKeepsLettersAndDigitsWithinALabel) {
  EXPECT_EQ(InstanceTypeFromOffering("Medium Instance (2 vCPU, 4GB)"), "MediumInstance2vCPU4GB");
  EXPECT_EQ(InstanceTypeFromOffering("-_.ä!"), "");
  std::string longName(70, 'x');
  // 63 is the longest value a Kubernetes label can hold, so 70 characters are truncated.
  EXPECT_EQ(InstanceTypeFromOffering(longName).size(), 63u);
}

TEST(Names, IngressHostname) {
  struct Case {
    const char* host;
    bool ok;
  } cases[] = {{"lb.example.com", true}, {"a", true},        {"10.1.2.3", false}, {"2001:db8::1", false},
               {"Upper.example", false}, {"-bad.example", false}, {"under_score.example", false},
               {"trailing.", false}};
  // IP literals of both families are refused as well as malformed names, including upper case and
  // a trailing dot.
  for (const auto& c : cases) {
    auto st = ValidateIngressHostname(c.host);
    EXPECT_EQ(st.has_value(), c.ok) << c.host;
    if (!st) {
      EXPECT_NE(st.error().Message().find(kAnnotationHostname), std::string::npos);
    }
  }
}

TEST(Lists, CompareAndSplit) {
  using V = std::vector<std::string>;
  EXPECT_TRUE(compareStringSlice(V{"a", "b"}, V{"b", "a"}));
  EXPECT_FALSE(compareStringSlice(V{"a", "a"}, V{"a"}));
  // Same length and same distinct values, yet unequal: order is ignored but the number of repeats
  // counts.
  EXPECT_FALSE(compareStringSlice(V{"a", "a", "b"}, V{"a", "b", "b"}));
  EXPECT_TRUE(compareStringSlice(V{}, V{}));
  EXPECT_EQ(SplitRuleCidrs("10.0.0.0/8 192.168.0.0/16"), (V{"10.0.0.0/8", "192.168.0.0/16"}));
  EXPECT_EQ(SplitRuleCidrs(""), V{});
  // The firewall form splits on the comma alone, so the blank stays at the front of the second
  // entry.
  EXPECT_EQ(SplitFirewallCidrs("10.0.0.0/8, 192.168.0.0/16"), (V{"10.0.0.0/8", " 192.168.0.0/16"}));
  EXPECT_EQ(ListText(V{"a", "b"}), "[a b]");
}

TEST(FirewallText, Forms) {
  ombrix::FirewallRule tcp;
  tcp.Protocol = "tcp";
  tcp.Cidrlist = "10.0.0.0/8";
  tcp.Ipaddress = "203.0.113.11";
  tcp.Startport = 80;
  tcp.Endport = 81;
  EXPECT_EQ(ruleToString(&tcp), "{[10.0.0.0/8] -> 203.0.113.11:[80-81] (tcp)}");
  // The copy still carries ports 80 and 81, which shows that the icmp form prints type and code
  // instead of them.
  auto icmp = tcp;
  icmp.Protocol = "icmp";
  icmp.Icmptype = 8;
  icmp.Icmpcode = 0;
  EXPECT_EQ(ruleToString(&icmp), "{[10.0.0.0/8] -> 203.0.113.11 [8,0] (icmp)}");
  EXPECT_EQ(ruleToString(nullptr), "nil");
  EXPECT_EQ(rulesToString({tcp, icmp}), ruleToString(&tcp) + ", " + ruleToString(&icmp));
  EXPECT_EQ(rulesToString({}), "");
}

}  // namespace
}  // namespace ccm
