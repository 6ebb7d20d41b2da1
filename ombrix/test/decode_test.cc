// Reply decoding: reader rules, lenient members, UUID, unwrapping, rendering.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "ombrix/ombrix.h"

namespace ombrix {
namespace {

// Runs JSON texts through getRawValue, Unmarshal and Render and compares the extracted text,
// filled records, error messages and printed forms with expected values. Unmarshal fills a record
// owned by the caller and returns a status that is true on success and otherwise carries an error
// with a Message. Decoding and rendering both work from a description of the record kind, which
// DescOf hands out as one shared object. Because that object outlives a single decode, some tests
// repeat decodes of one kind or start them from several threads. The table tests that decode
// records take a fresh one for each row, so no value carries over.
TEST(GetRawValue, Table) {
  struct {
    const char* in;
    const char* want;  // nullptr: error
    // Must be set in every row whose want is null, because it is passed to std::string::find,
    // which needs a real string.
    const char* errPart;
  } cases[] = {
      {R"({"count": 1, "iso": [{"id":"X"}]})", R"({"id":"X"})", nullptr},
      {R"({"iso": [{"id":"X"},{"id":"Y"}], "count": 2})", R"({"id":"X"})", nullptr},
      {R"({"account": {"a":1}})", R"({"a":1})", nullptr},
      {R"({"a": 1, "b": 2})", "1", nullptr},  // first member in document order
      {R"({"a": "s"})", R"("s")", nullptr},
      // An escaped key nested in a later value does not rename the member before it.
      {R"({"a\tb":1,"c\td":{"a\tb":2}})", "1", nullptr},
      {R"({"c\td":{"a\tb":2},"a\tb":1})", R"({"a\tb":2})", nullptr},
      {R"({"count": 0, "iso": []})", nullptr, "Unable to extract the raw value from:\n\n"},
      {R"({"count": 0, "iso": null})", nullptr, "Unable to extract"},
      {R"({"count": 3})", nullptr, "Unable to extract"},
      {"{}", nullptr, "Unable to extract the raw value from:\n\n{}\n\n"},
      {"null", nullptr, "Unable to extract the raw value from:\n\nnull\n\n"},
      {R"({"count": 1, "iso": {"id":"X"}})", nullptr, "list"},
      {"<html><body>502 Bad Gateway</body></html>", nullptr, "invalid JSON"},
      {"[1,2]", nullptr, "object"},
      {R"({"a":1} x)", nullptr, "JSON"},
  };
  for (const auto& c : cases) {
    // With a count member the other member has to be a list, and its first element is the result
    // whether count comes before or after it. Without count the first member's value is returned
    // as raw JSON text, so the string in {"a": "s"} keeps its quotes.
    auto r = getRawValue(c.in);
    if (c.want) {
      // ASSERT leaves the test here on failure, because the next line dereferences r and that
      // needs a value.
      ASSERT_TRUE(r) << c.in << ": " << r.error().Message();
      EXPECT_EQ(*r, c.want) << c.in;
    } else {
      ASSERT_FALSE(r) << c.in << " gave " << *r;
      EXPECT_NE(r.error().Message().find(c.errPart), std::string::npos) << r.error().Message();
    }
  }
}

// Members are strict about kind: mtu takes only a plain integer that fits 64 signed bits, so
// 9223372036854775807 passes, one more fails, and 1e3 fails although its value is whole. Quoted
// numbers and booleans are rejected too, and a wrong element inside a list fails the whole decode.
// A bare null is accepted and leaves the record as it was, while a bare list is an error.
TEST(Decode, ReaderRules) {
  struct {
    const char* json;
    bool ok;
    // Null in the rows that expect an error; the loop calls it only after a successful decode.
    std::function<void(const Nic&)> check;
  } cases[] = {
      {R"({"id":"n1","isdefault":true,"mtu":1500,"ipaddresses":["a","b"]})", true,
       [](const Nic& n) {
         EXPECT_EQ(n.Id, "n1");
         EXPECT_TRUE(n.Isdefault);
         EXPECT_EQ(n.Mtu, 1500);
         EXPECT_EQ(n.Ipaddresses, (std::vector<std::string>{"a", "b"}));
       }},
      // Case-insensitive match when no exact key; unknown keys ignored; null leaves members.
      {R"({"ID":"n2","MacAddress":"m","unknown":{"deep":[1,2,{"x":null}]},"gateway":null})", true,
       [](const Nic& n) {
         EXPECT_EQ(n.Id, "n2");
         EXPECT_EQ(n.Macaddress, "m");
         EXPECT_EQ(n.Gateway, "");
       }},
      {R"({"secondaryip":[{"id":"a1","ipaddress":"10.1.1.5"}]})", true,
       [](const Nic& n) {
         ASSERT_EQ(n.Secondaryip.size(), 1u);
         EXPECT_EQ(n.Secondaryip[0].Id, "a1");
         EXPECT_EQ(n.Secondaryip[0].Ipaddress, "10.1.1.5");
       }},
      {R"({"mtu":9223372036854775807})", true, [](const Nic& n) { EXPECT_EQ(n.Mtu, INT64_MAX); }},
      {"null", true, [](const Nic& n) { EXPECT_EQ(n.Id, ""); }},
      {R"({"mtu":"1500"})", false, nullptr},
      {R"({"mtu":1.5})", false, nullptr},
      {R"({"mtu":1e3})", false, nullptr},
      {R"({"mtu":9223372036854775808})", false, nullptr},
      {R"({"id":{"a":1}})", false, nullptr},
      {R"({"isdefault":"true"})", false, nullptr},
      {R"({"ipaddresses":"a"})", false, nullptr},
      {R"({"ipaddresses":[1]})", false, nullptr},
      {R"({"secondaryip":[5]})", false, nullptr},
      {"[]", false, nullptr},
      {R"({"id":"x")", false, nullptr},
  };
  for (const auto& c : cases) {
    Nic n;
    auto st = Unmarshal(c.json, n);
    EXPECT_EQ(st.has_value(), c.ok) << c.json << (st ? "" : ": " + st.error().Message());
    if (st && c.check) c.check(n);
  }
}

// The decoder remembers the key order of a record kind; other orders, escaped texts and keys,
// and case-folded keys must decode the same, one after the other.
TEST(Decode, KeyOrderAndEscapesAcrossRepeatedDecodes) {
  struct {
    const char* json;
    const char* id;
    const char* mac;
    std::int64_t mtu;
  } cases[] = {
      {R"({"id":"a","macaddress":"m1","mtu":1})", "a", "m1", 1},
      {R"({"id":"b","macaddress":"m2","mtu":2})", "b", "m2", 2},
      {R"({"mtu":3,"id":"c","macaddress":"m3"})", "c", "m3", 3},
      {R"({"macaddress":"q\"u\\o","x":1,"id":"\u0064","mtu":4})", "d", "q\"u\\o", 4},
      {R"({"MTU":5,"i\u0064":"e","MacAddress":"m5"})", "e", "m5", 5},
      {R"({"id":"","macaddress":"\u00fc","mtu":6})", "", "\xc3\xbc", 6},
  };
  // The second round puts the first row straight after the last one, a change of key order that a
  // single pass would not cover.
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : cases) {
      Nic n;
      auto st = Unmarshal(c.json, n);
      ASSERT_TRUE(st) << c.json << ": " << st.error().Message();
      EXPECT_EQ(n.Id, c.id) << c.json;
      EXPECT_EQ(n.Macaddress, c.mac) << c.json;
      EXPECT_EQ(n.Mtu, c.mtu) << c.json;
    }
  }
}

TEST(Decode, WrongKindTextNamesMemberNotData) {
  VirtualMachine vm;
  auto st = Unmarshal(R"({"password":"hunter2","cpunumber":"secret-value"})", vm);
  ASSERT_FALSE(st);
  // The message gives the record and the member in their C++ spelling, not the JSON key cpunumber.
  EXPECT_NE(st.error().Message().find("VirtualMachine.Cpunumber"), std::string::npos);
  EXPECT_EQ(st.error().Message().find("secret-value"), std::string::npos);
}

TEST(Decode, VirtualMachineLenientOstypeid) {
  struct {
    const char* json;
    const char* want;  // nullptr: error
  } cases[] = {
      {R"({"ostypeid":112})", "112"},
      {R"({"ostypeid":7.9})", "7"},
      {R"({"ostypeid":-3.5})", "-3"},
      {R"({"ostypeid":-0.5})", "0"},
      {R"({"ostypeid":1.25e2})", "125"},
      {R"({"ostypeid":"104"})", "104"},
      {R"({"ostypeid":9007199254740993})", "9007199254740993"},
      {R"({"ostypeid":123456789012345678901234567890})", "123456789012345678901234567890"},
      {R"({"ostypeid":1e500})", nullptr},
      {R"({"ostypeid":true})", nullptr},
  };
  for (const auto& c : cases) {
    VirtualMachine vm;
    auto st = Unmarshal(c.json, vm);
    if (!c.want) {
      EXPECT_FALSE(st) << c.json;
      continue;
    }
    ASSERT_TRUE(st) << c.json << ": " << st.error().Message();
    EXPECT_EQ(vm.Ostypeid, c.want) << c.json;
  }
  // A textual success only matters to a record with such a member.
  VirtualMachine vm;
  EXPECT_TRUE(Unmarshal(R"({"success":"true","name":"a"})", vm));
  EXPECT_EQ(vm.Name, "a");
}

TEST(Decode, VirtualMachineShape) {
  VirtualMachine vm;
  ASSERT_TRUE(Unmarshal(R"({"id":"v","nic":[{"id":"n","ipaddress":"10.0.0.1"}],
    "icon":{"base64image":"x","n":[1,2]},"details":{"a":"b"},"rootdeviceid":-1,
    "affinitygroup":[{"virtualmachineIds":["1"],"id":"g"}],
    "securitygroup":[{"virtualmachineids":["a",5],"ingressrule":[{"startport":22,"tags":[{"key":"k"}]}]}],
    "tags":[{"key":"k","value":"v"}]})",
                        vm));
  ASSERT_EQ(vm.Nic.size(), 1u);
  EXPECT_EQ(vm.Nic[0].Ipaddress, "10.0.0.1");
  // Icon holds free-form JSON, so the integer 2 in the text is compared as the floating-point
  // value 2.0.
  EXPECT_EQ(vm.Icon["n"][1], 2.0);
  EXPECT_EQ(vm.Details.at("a"), "b");
  EXPECT_EQ(vm.Rootdeviceid, -1);
  // at() throws when the list came out empty, which GoogleTest reports as a failure, whereas
  // operator[] would read out of bounds.
  EXPECT_EQ(vm.Affinitygroup.at(0).VirtualmachineIds, std::vector<std::string>{"1"});
  ASSERT_EQ(vm.Securitygroup.at(0).Virtualmachineids.size(), 2u);
  // This list may mix kinds: the text "a" and the number 5 sit side by side.
  EXPECT_EQ(vm.Securitygroup[0].Virtualmachineids[1], 5.0);
  EXPECT_EQ(vm.Securitygroup[0].Ingressrule.at(0).Startport, 22);
  EXPECT_EQ(vm.Securitygroup[0].Ingressrule[0].Tags.at(0).Key, "k");
  EXPECT_EQ(vm.Tags.at(0).Value, "v");

  VirtualMachine bad;
  // Values in details must be strings; a number is not converted and fails the decode.
  EXPECT_FALSE(Unmarshal(R"({"details":{"a":1}})", bad));
  VirtualMachine empty;
  ASSERT_TRUE(Unmarshal(R"({"id":"v"})", empty));
  EXPECT_TRUE(empty.Nic.empty());
}

// Among texts, only the exact lowercase "true" gives true; "TRUE", "yes" and the empty text decode
// without error to false. Null leaves the member false, and the number 1 is still an error.
TEST(Decode, LenientSuccessOnlyWhereDescribed) {
  struct {
    const char* json;
    bool ok;
    bool want;
  } cases[] = {
      {R"({"success":"true"})", true, true},   {R"({"success":"false"})", true, false},
      {R"({"success":"TRUE"})", true, false},  {R"({"success":"yes"})", true, false},
      {R"({"success":""})", true, false},      {R"({"success":true})", true, true},
      {R"({"success":null})", true, false},    {R"({"success":1})", false, false},
  };
  for (const auto& c : cases) {
    DeleteProjectRoleResponse r;  // a synchronous success reply: lenient
    auto st = Unmarshal(c.json, r);
    EXPECT_EQ(st.has_value(), c.ok) << c.json;
    if (st) { EXPECT_EQ(r.Success, c.want) << c.json; }
  }
  DeleteProjectResponse async;  // an asynchronous one: plain
  EXPECT_FALSE(Unmarshal(R"({"success":"true"})", async));
  // A key spelled otherwise still fills the member.
  DeleteProjectResponse d;
  ASSERT_TRUE(Unmarshal(R"({"Displaytext":"done","success":true})", d));
  EXPECT_EQ(d.Displaytext, "done");
}

// A UUID member takes a string or an integer and keeps it as text, so 5 becomes "5". Unlike the
// plain members, it rejects null. Fractions, exponents and integers as large as
// 99999999999999999999 fail as well.
TEST(Decode, UUIDMembers) {
  struct {
    const char* json;
    const char* want;  // nullptr: error
  } cases[] = {
      {R"({"managementserverid":5})", "5"},
      {R"({"managementserverid":-7})", "-7"},
      {R"({"managementserverid":"a-b"})", "a-b"},
      {R"({"managementserverid":"a\"b"})", R"(a\"b)"},
      {R"({"managementserverid":null})", nullptr},
      {R"({"managementserverid":true})", nullptr},
      {R"({"managementserverid":1.5})", nullptr},
      {R"({"managementserverid":1e3})", nullptr},
      {R"({"managementserverid":99999999999999999999})", nullptr},
      {R"({"managementserverid":{}})", nullptr},
  };
  for (const auto& c : cases) {
    CancelShutdownResponse r;
    auto st = Unmarshal(c.json, r);
    if (!c.want) {
      EXPECT_FALSE(st) << c.json;
    } else {
      ASSERT_TRUE(st) << c.json << ": " << st.error().Message();
      // The text between the quotes is kept as written: the JSON "a\"b" yields four characters,
      // backslash included.
      EXPECT_EQ(r.Managementserverid.String(), c.want) << c.json;
    }
  }
  // Writing does escape: the three characters a"b come out quoted, with a backslash before the
  // inner quote.
  EXPECT_EQ(UUID("a\"b").MarshalJSON(), R"("a\"b")");
}

TEST(Decode, ListRepliesAndRaw) {
  ListProjectsResponse l;
  ASSERT_TRUE(Unmarshal("{}", l));
  EXPECT_EQ(l.Count, 0);
  EXPECT_TRUE(l.Projects.empty());
  // The JSON key is the singular project, while the member it fills is Projects.
  ASSERT_TRUE(Unmarshal(R"({"count":5,"project":[{"id":"p","owner":[{"user":"u"}],
    "secondarystoragetotal":1.5,"vmrunning":3}]})",
                        l));
  EXPECT_EQ(l.Count, 5);
  ASSERT_EQ(l.Projects.size(), 1u);
  EXPECT_EQ(l.Projects[0].Owner.at(0).at("user"), "u");
  EXPECT_EQ(l.Projects[0].Secondarystoragetotal, 1.5);

  QueryAsyncJobResultResponse q;
  ASSERT_TRUE(Unmarshal(R"({"jobstatus":1,"jobresult":{"a":[1, 2]},"managementserverid":12})", q));
  // Jobresult keeps the source text of the value, down to the space in [1, 2].
  EXPECT_EQ(q.Jobresult, R"({"a":[1, 2]})");
  EXPECT_EQ(q.Managementserverid.String(), "12");
  // A string result keeps its quotes, so the stored text is itself valid JSON.
  ASSERT_TRUE(Unmarshal(R"({"jobresult":"text"})", q));
  EXPECT_EQ(q.Jobresult, R"("text")");
}

// A record's description is built on its first use, by whichever thread comes first, and is
// then read by threads that waited for that one in no other way. The records here are used by
// no other test, so their descriptions are not built yet when the test starts.
TEST(Decode, DescriptionBuiltOnFirstUseServesEveryThread) {
  // Learnt of through a relaxed store only, which orders nothing: the description itself must
  // be seen complete.
  std::atomic<const detail::RecordDesc*> built{nullptr};
  std::thread first([&] { built.store(&DescOf<ASNRange>(), std::memory_order_relaxed); });
  while (!built.load(std::memory_order_relaxed)) std::this_thread::yield();
  ASNRange r;
  ASSERT_TRUE(Unmarshal(R"({"id":"r1","STARTASN":64512,"endasn":65534})", r));
  EXPECT_EQ(r.Id, "r1");
  EXPECT_EQ(r.Startasn, 64512);
  EXPECT_EQ(r.Endasn, 65534);
  // Equal addresses show that both threads got the same description and not two equal copies.
  EXPECT_EQ(&DescOf<ASNRange>(), built.load(std::memory_order_relaxed));
  // Joined only after the decode, since an earlier join would itself order the two threads and
  // hide a description published without proper ordering.
  first.join();

  // Many first uses at once build one description.
  std::atomic<bool> go{false};
  // Sized before the threads start and not resized afterwards, because each thread writes through
  // a reference to its own slot.
  std::vector<const detail::RecordDesc*> seen(8);
  std::vector<std::thread> threads;
  for (auto& s : seen)
    threads.emplace_back([&go, &s] {
      while (!go) std::this_thread::yield();
      AcquirePodIpAddressResponse a;
      EXPECT_TRUE(Unmarshal(R"({"cidr":"10.0.0.0/24","id":7})", a));
      EXPECT_EQ(a.Cidr, "10.0.0.0/24");
      s = &DescOf<AcquirePodIpAddressResponse>();
    });
  // Releases the waiting threads together, so that their first uses are likely to overlap.
  go = true;
  for (auto& t : threads) t.join();
  for (const auto* s : seen) EXPECT_EQ(s, seen[0]);
  EXPECT_EQ(seen[0]->name, "AcquirePodIpAddressResponse");
}

TEST(Render, TerseAndWithoutSecrets) {
  ListManagementServersResponse empty;
  // Render takes an untyped pointer, so the description passed with it must be that of the
  // record's real type.
  EXPECT_EQ(detail::Render(&empty, DescOf<ListManagementServersResponse>()),
            "&{Count:0 ManagementServers:[]}");
  ListProjectsResponse l;
  l.Count = 2;
  l.Projects.resize(2);
  l.Projects[0].Id = "1";
  l.Projects[0].Name = "a";
  l.Projects[1].Id = "2";
  l.Projects[1].Name = "b";
  // Each project prints only Id and Name, the two members set here, whereas the outer Count and
  // list appear above even when zero and empty.
  EXPECT_EQ(detail::Render(&l, DescOf<ListProjectsResponse>()),
            "&{Count:2 Projects:[{Id:1 Name:a} {Id:2 Name:b}]}");
  EXPECT_EQ(detail::Render(nullptr, DescOf<ListProjectsResponse>()), "<nil>");
}

}  // namespace
}  // namespace ombrix
