// A small cloud and signed requests for the simulator tests.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "ombrix_sim/auth.h"
#include "ombrix_sim/cloud.h"

namespace ombrix_sim::testing {

// SeedJson stores this pair in its one account and Signed uses it by default, so a plain Call
// matches the seeded account.
inline constexpr const char* kKey = "key1";
inline constexpr const char* kSecret = "S3cr3t";
inline constexpr const char* kZone = "aaaaaaaa-0000-4000-8000-000000000001";
inline constexpr const char* kGuestNet = "aaaaaaaa-0000-4000-8000-000000000010";
inline constexpr const char* kTierNet = "aaaaaaaa-0000-4000-8000-000000000011";
inline constexpr const char* kVpc = "aaaaaaaa-0000-4000-8000-000000000020";
inline constexpr const char* kTierAcl = "aaaaaaaa-0000-4000-8000-000000000030";
inline constexpr const char* kVm1 = "aaaaaaaa-0000-4000-8000-000000000101";
inline constexpr const char* kVm2 = "aaaaaaaa-0000-4000-8000-000000000102";
inline constexpr const char* kVmProject = "aaaaaaaa-0000-4000-8000-000000000103";
inline constexpr const char* kProject = "aaaaaaaa-0000-4000-8000-000000000200";
inline constexpr const char* kCustomOffering = "aaaaaaaa-0000-4000-8000-000000000300";
inline constexpr const char* kFixedOffering = "aaaaaaaa-0000-4000-8000-000000000301";

// Entries refer to each other by name, not id: the tier network points to "vpc-1" and "tier-acl",
// and each NIC names its network. Renaming one means changing every reference to it.
inline Json SeedJson(const std::string& version = "4.22.0.0", int ips = 3) {
  // Starting from an array keeps "publicips" an empty list when ips is 0; a default Json would be
  // null.
  Json pool = Json::array();
  for (int i = 0; i < ips; ++i) pool.push_back({{"ipaddress", "198.51.100." + std::to_string(10 + i)}});
  return {
      {"version", version},
      {"accounts", {{{"name", "admin"}, {"apikey", kKey}, {"secretkey", kSecret}}}},
      {"projects", {{{"id", kProject}, {"name", "proj"}}}},
      {"zones", {{{"id", kZone}, {"name", "zone-1"}}}},
      {"diskofferings",
       {{{"id", kCustomOffering}, {"name", "Custom"}, {"iscustomized", true}},
        {{"id", kFixedOffering}, {"name", "Small"}, {"disksize", 5}}}},
      {"vpcs", {{{"id", kVpc}, {"name", "vpc-1"}}}},
      {"acllists", {{{"id", kTierAcl}, {"name", "tier-acl"}, {"vpc", "vpc-1"}}}},
      {"networks",
       {{{"id", kGuestNet}, {"name", "guest"}, {"services", {"Firewall", "Lb", "SourceNat"}}},
        {{"id", kTierNet}, {"name", "tier"}, {"vpc", "vpc-1"}, {"acl", "tier-acl"},
         {"services", {"Lb", "NetworkACL"}}}}},
      {"publicips", pool},
      {"vms",
       {{{"id", kVm1}, {"name", "node-1"}, {"nics", {{{"network", "guest"}, {"ipaddress", "10.1.1.11"}}}}},
        {{"id", kVm2}, {"name", "Node-2"}, {"nics", {{{"network", "guest"}, {"ipaddress", "10.1.1.12"}}}}},
        {{"id", kVmProject}, {"name", "tier-1"}, {"project", "proj"},
         {"nics", {{{"network", "tier"}, {"ipaddress", "10.2.1.11"}}}}}}},
  };
}

// A rejected seed records a test failure but does not stop the test, so the caller must check for
// nullptr before using the cloud.
inline std::unique_ptr<Cloud> NewCloud(const Json& seed = SeedJson()) {
  auto c = Cloud::FromSeed(seed);
  if (!c) {
    ADD_FAILURE() << c.error().Message();
    return nullptr;
  }
  return std::move(*c);
}

// A request signed with `secret`, in the form a client builds it.
inline Request Signed(const std::string& command, std::map<std::string, std::string> params,
                      const std::string& method = "GET", const std::string& secret = kSecret) {
  Request r;
  r.method = method;
  for (auto& [k, v] : params) r.params.emplace(k, v);
  // The key stays kKey whatever secret is passed, so another secret gives a request for the seeded
  // account with a mismatched signature.
  r.params.emplace("apiKey", kKey);
  r.params.emplace("command", command);
  r.params.emplace("response", "json");
  // Signing comes last because it covers the parameters present at this moment. CanonicalQuery
  // runs before the emplace, so the signature is not part of its own input; a parameter changed
  // afterwards is not covered.
  r.params.emplace("signature", Sign(secret, CanonicalQuery(r.params)));
  return r;
}

struct Answer {
  int status = 0;
  Json body;   // the envelope's inner object
  std::string key;  // the envelope's one member name
  bool drop = false;
  std::string raw;
};

inline Answer Call(Cloud& cloud, const Request& r) {
  Reply reply = cloud.Handle(r);
  Answer a;
  a.status = reply.status;
  a.drop = reply.drop;
  a.raw = reply.body;
  // With exceptions turned off, a body that is not JSON parses to a discarded value. It fails the
  // is_object test, leaving key empty and body null, while raw still holds the text.
  Json j = Json::parse(reply.body, nullptr, false);
  // Only a single-member object is unwrapped: {"x":{"id":1}} gives key "x" and body {"id":1}.
  if (j.is_object() && j.size() == 1) {
    a.key = j.begin().key();
    a.body = j.begin().value();
  }
  return a;
}

inline Answer Call(Cloud& cloud, const std::string& command, std::map<std::string, std::string> params = {},
                   const std::string& method = "GET") {
  return Call(cloud, Signed(command, std::move(params), method));
}

// Runs an asynchronous command and polls its job once; returns the job reply.
inline Json RunJob(Cloud& cloud, const std::string& command, std::map<std::string, std::string> params) {
  Answer first = Call(cloud, command, std::move(params), "POST");
  EXPECT_EQ(first.status, 200) << first.raw;
  // EXPECT_EQ does not stop the function, so this return avoids reading a job id from a failed
  // reply. The jobstatus of -1 marks that no job was polled.
  if (first.status != 200) return Json{{"jobstatus", -1}, {"first", first.body}};
  // There is no wait before this poll, so callers should check jobstatus. A missing or non-string
  // jobid makes get throw.
  Answer job = Call(cloud, "queryAsyncJobResult", {{"jobid", first.body["jobid"].get<std::string>()}});
  EXPECT_EQ(job.status, 200) << job.raw;
  return job.body;
}

}  // namespace ombrix_sim::testing
