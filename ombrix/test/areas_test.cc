// Table-driven checks over every described area: each command is sent with every parameter
// set and its reply decoded by its shape; interfaces are ordered; the generator refuses
// broken descriptions with a clear error.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <set>

#include "ombrix/ombrix.h"
#include "test_server.h"

namespace ombrix {
namespace {

using testing::FakeClock;
using testing::Reply;
using testing::Request;
using testing::TestServer;

// Gives a parameter a value fit for its type. A string carries its own key ("name" gets "v name"),
// so two swapped parameters show up. Expected() states how each of these values arrives, so the
// two functions must be changed together.
ParamValue Sample(const detail::ParamMeta& m) {
  switch (m.type) {
    case ParamType::kString: return std::string("v ") + std::string(m.key);
    case ParamType::kBool: return true;
    case ParamType::kInt:
    case ParamType::kInt64: return std::int64_t{-7};
    // 0.25 is exact in binary, so its text form does not depend on rounding.
    case ParamType::kFloat64: return 0.25;
    case ParamType::kStringList: return StringList{"a", "b"};
    case ParamType::kMap: return StringMap{{"k", "v"}};
    case ParamType::kMapList: return StringMapList{{{"k", "v"}}};
    case ParamType::kUuid: return UUID("u-1");
  }
  // Reached only for a type that has no case above.
  return std::string();
}

// The parameter name under which the sample of `m` arrives, and its value.
std::pair<std::string, std::string> Expected(const detail::ParamMeta& m) {
  std::string k(m.key);
  switch (m.type) {
    case ParamType::kString: return {k, "v " + k};
    case ParamType::kBool: return {k, "true"};
    case ParamType::kInt:
    case ParamType::kInt64: return {k, "-7"};
    case ParamType::kFloat64: return {k, "0.25"};
    // The two list elements arrive in one parameter, joined by a comma.
    case ParamType::kStringList: return {k, "a,b"};
    case ParamType::kUuid: return {k, "u-1"};
    case ParamType::kMapList: return {k + "[0].k", "v"};
    case ParamType::kMap:
      // The sample map is {k: v}. Under the two pair schemes the entry's value is looked up by its
      // attribute name, for example details[0].value; the other schemes put "k" itself in the
      // name, giving details[0].k. The pair's first half is not compared here.
      switch (m.scheme) {
        case MapScheme::KeyValueMap: return {k + "[0].value", "v"};
        case MapScheme::PairMap: return {k + "[0]." + std::string(m.pairB), "v"};
        default: return {k + "[0].k", "v"};
      }
  }
  return {};
}

// Builds the part of a reply below its root member, in the form the command's shape calls for.
// Empty objects are enough, because the round trip only asks for a record without an error; the
// decoding of members is tested separately.
std::string ShapedResult(const detail::CommandMeta& c) {
  switch (c.shape) {
    case ReplyShape::UnwrappedReply: return R"({"item":{}})";
    case ReplyShape::NestedReply: return "{\"" + std::string(c.nestedKey) + "\":{}}";
    default: return "{}";
  }
}

TEST(Areas, EveryCommandRoundTrips) {
  TestServer s;
  // The server callback reads this through a reference, so it has to point at the command under
  // test before that command is invoked.
  const detail::CommandMeta* current = nullptr;
  s.OnRequest([&](const Request& r) {
    // Any other command's poll gets a finished job that carries the result. When
    // queryAsyncJobResult is itself the command under test, it has to fall through and be answered
    // like an ordinary command.
    if (r.Command() == "queryAsyncJobResult" && current->word != "queryAsyncJobResult") {
      return Reply{200, R"({"r":{"jobstatus":1,"jobresult":)" + ShapedResult(*current) + "}}"};
    }
    if (current->async) return Reply{200, R"({"r":{"jobid":"j-1"}})"};
    return Reply{200, R"({"r":)" + ShapedResult(*current) + "}"};
  });
  auto c = NewAsyncClient(s.URL(), "k", "test-secret", true, {WithClock(std::make_shared<FakeClock>())});
  int commands = 0;
  for (const auto* area : detail::AllAreas()) {
    for (const auto& cmd : area->commands) {
      if (cmd.shape == ReplyShape::ConvertedReply) continue;  // hand-written converters have own tests
      SCOPED_TRACE(std::string(area->area) + "." + std::string(cmd.name));
      current = &cmd;
      auto p = cmd.newParams();
      for (const auto& m : p->meta_().params) ASSERT_TRUE(p->setValue_(m.key, Sample(m)));
      // The server keeps the requests of all commands so far, so this count is also the index of
      // the first request the next call makes.
      std::size_t before = s.Count();
      auto r = cmd.invoke(*c, *p);
      // The streamed text is evaluated only when the assertion fails, so a null error is not
      // dereferenced on success.
      ASSERT_FALSE(r.error) << r.error->Message();
      ASSERT_NE(r.record, nullptr);
      auto reqs = s.Requests();
      // An asynchronous command makes two requests, the submission and a single poll, because the
      // first poll already reports the job as done. Only the submission is examined below.
      ASSERT_EQ(reqs.size(), before + (cmd.async ? 2 : 1));
      const Request& req = reqs[before];
      EXPECT_EQ(req.Command(), cmd.word);
      EXPECT_EQ(req.method, cmd.post ? "POST" : "GET");
      EXPECT_TRUE(req.signatureOK);
      for (const auto& m : p->meta_().params) {
        auto [key, value] = Expected(m);
        EXPECT_EQ(req.Param(key), value) << key;
      }
      ++commands;
    }
  }
  // Without this the test would also pass if the loops had found nothing to check.
  EXPECT_GT(commands, 0);
}

// A JSON value of the right kind for a member, from its own description; sub-records are
// filled down to `depth` levels. Texts are "@@<key>", so a swapped member shows.
std::string SampleValue(const detail::FieldDesc& f, int depth);

// Calls SampleValue for each field, which calls back here for sub-records. The depth falls only
// when a sub-record is entered, not from field to field.
std::string SampleObject(const detail::RecordDesc& d, int depth) {
  std::string out = "{";
  for (const auto& f : d.fields) {
    // A length above 1 means that something already follows the opening brace, so a comma is due.
    if (out.size() > 1) out += ',';
    out += '"' + std::string(f.key) + "\":" + SampleValue(f, depth);
  }
  return out + "}";
}

std::string SampleValue(const detail::FieldDesc& f, int depth) {
  using detail::Kind;
  switch (f.kind) {
    case Kind::kString: return "\"@@" + std::string(f.key) + "\"";
    case Kind::kBool: return "true";
    case Kind::kInt: return "-9007199254740993";  // above 2^53: must not pass through a double
    case Kind::kFloat: return "1.5";
    case Kind::kStringList: return R"(["a","b"])";
    case Kind::kInt64List: return "[1,2]";
    case Kind::kFloat64List: return "[0.5]";
    case Kind::kMap: return R"({"k":"v"})";
    case Kind::kMapList: return R"([{"k":"v"}])";
    case Kind::kAny: return "[1]";
    case Kind::kAnyList: return "[1,\"x\"]";
    case Kind::kAnyMap: return R"({"a":1})";
    case Kind::kRaw: return R"({"raw":[1]})";
    case Kind::kUuid: return "\"u-1\"";
    case Kind::kRecord:
    // The depth bound ends the recursion, even for a record that contains itself. Starting from 2,
    // two levels of sub-records are filled and the next is "{}", which is still of the right kind.
    case Kind::kOptRecord: return depth > 0 ? SampleObject(f.sub(), depth - 1) : "{}";
    case Kind::kList: return depth > 0 ? "[" + SampleObject(f.sub(), depth - 1) + "]" : "[]";
  }
  return "null";
}

// A value of another JSON kind, or empty where every kind is taken. It holds a marker that no
// error text may repeat.
std::string WrongValue(const detail::FieldDesc& f) {
  using detail::Kind;
  // An array is the wrong kind for single values, maps and records; an object is the wrong kind
  // for the list kinds, which fall to the default. A new kind would land there too, so it needs a
  // case of its own if it accepts an object.
  switch (f.kind) {
    case Kind::kAny:
    case Kind::kRaw: return "";
    case Kind::kString:
    case Kind::kBool:
    case Kind::kInt:
    case Kind::kFloat:
    case Kind::kUuid:
    case Kind::kMap:
    case Kind::kAnyMap:
    case Kind::kRecord:
    case Kind::kOptRecord: return R"(["wrong-kind-marker"])";
    default: return R"({"wrong":"wrong-kind-marker"})";
  }
}

TEST(Areas, EveryRecordDecodesItsSampleAndRefusesWrongKinds) {
  int records = 0, refused = 0;
  for (const auto* area : detail::AllAreas()) {
    for (auto fn : area->records) {
      const auto& d = fn();
      SCOPED_TRACE(std::string(area->area) + "." + std::string(d.name));
      const std::string sample = SampleObject(d, 2);
      // The record is made through its description and handled as a void pointer, so it has to be
      // released with the destroy of the same description.
      void* rec = d.make();
      auto st = detail::DecodeRecord(sample, rec, d);
      ASSERT_TRUE(st) << st.error().Message();
      for (const auto& f : d.fields) {
        // Only texts, integers and booleans are compared by value. For the other kinds this test
        // asks no more than that the sample decodes. Each cast has to name the type in which the
        // member of that kind is stored.
        if (f.kind == detail::Kind::kString) {
          EXPECT_EQ(*static_cast<const Text*>(f.addr(rec)), "@@" + std::string(f.key)) << f.name;
        } else if (f.kind == detail::Kind::kInt) {
          // The sample is one past 2^53 in size; a detour through a double would round it to
          // -9007199254740992 and fail here.
          EXPECT_EQ(*static_cast<const std::int64_t*>(f.addr(rec)), -9007199254740993LL) << f.name;
        } else if (f.kind == detail::Kind::kBool) {
          EXPECT_TRUE(*static_cast<const bool*>(f.addr(rec))) << f.name;
        }
      }
      d.destroy(rec);
      // Each round spoils one field and gives all others a valid value, so a refusal can be traced
      // to field `i`.
      for (std::size_t i = 0; i < d.fields.size(); ++i) {
        const auto& f = d.fields[i];
        std::string wrong = WrongValue(f);
        if (wrong.empty()) continue;
        std::string json = "{";
        for (std::size_t j = 0; j < d.fields.size(); ++j) {
          if (j) json += ',';
          json += '"' + std::string(d.fields[j].key) + "\":" + (j == i ? wrong : SampleValue(d.fields[j], 0));
        }
        json += '}';
        void* r2 = d.make();
        auto bad = detail::DecodeRecord(json, r2, d);
        // Released before the assertion below, which leaves the test at once when it fails.
        d.destroy(r2);
        ASSERT_FALSE(bad) << f.name << " took " << wrong;
        EXPECT_EQ(bad.error().Message().find("wrong-kind-marker"), std::string::npos) << bad.error().Message();
        ++refused;
      }
      ++records;
    }
  }
  // The floors catch a registry that has lost most of its records, which the loops alone would
  // pass without complaint.
  EXPECT_GT(records, 1000);
  EXPECT_GT(refused, 10000);
}

// A `success` member as text: lenient records take exactly "true" as true and any other text
// as false; every other record refuses the text. A JSON boolean is taken by both.
TEST(Areas, TextualSuccessOnlyInLenientRecords) {
  int lenient = 0, strict = 0;
  for (const auto* area : detail::AllAreas()) {
    for (auto fn : area->records) {
      const auto& d = fn();
      const detail::FieldDesc* success = nullptr;
      for (const auto& f : d.fields) {
        // The kind is checked as well as the key, because a "success" member of another kind does
        // not follow the rule tested here.
        if (f.key == "success" && f.kind == detail::Kind::kBool) success = &f;
      }
      if (!success) continue;
      SCOPED_TRACE(std::string(area->area) + "." + std::string(d.name));
      // "TRUE" and "yes" are accepted by a lenient record but read as false. The last case has no
      // "success" at all, so the member must keep its initial false.
      struct {
        const char* json;
        bool ok;  // for a lenient record
        bool value;
      } cases[] = {
          {R"({"success":"true"})", true, true},   {R"({"success":"TRUE"})", true, false},
          {R"({"success":"yes"})", true, false},   {R"({"success":true})", true, true},
          {R"({"success":false})", true, false},   {R"({"displaytext":"x"})", true, false},
      };
      for (const auto& c : cases) {
        void* rec = d.make();
        auto st = detail::DecodeRecord(c.json, rec, d);
        // The pattern includes the quote that opens the value, so the first three cases count as
        // text and {"success":true} does not.
        const bool text = std::string_view(c.json).find("\"success\":\"") != std::string_view::npos;
        // Strict records refuse only the textual cases; the other three must decode in both sorts
        // of record, with the same value.
        if (d.lenient || !text) {
          EXPECT_TRUE(st) << c.json;
          if (st) { EXPECT_EQ(*static_cast<const bool*>(success->addr(rec)), c.value) << c.json; }
        } else {
          EXPECT_FALSE(st) << c.json;
        }
        d.destroy(rec);
      }
      // The conditional yields one of the two counters itself, not a copy, so the increment
      // reaches the right one.
      ++(d.lenient ? lenient : strict);
    }
  }
  EXPECT_GT(lenient, 50);
  EXPECT_GT(strict, 50);
}

// Every generated lookup helper against replies with no, one and several items.
TEST(Areas, EveryLookupHelperHasItsOutcomes) {
  TestServer s;
  std::string reply;  // guarded by the test's sequencing: set before each call
  std::mutex mu;      // guards reply
  s.OnRequest([&](const Request&) {
    std::lock_guard<std::mutex> l(mu);
    return Reply{200, reply};
  });
  auto c = NewAsyncClient(s.URL(), "k", "test-secret", true, {WithClock(std::make_shared<FakeClock>())});
  int helpers = 0;
  for (const auto* area : detail::AllAreas()) {
    // A lookup refers to its command by name, so the area's commands are indexed first. at()
    // throws if the lookup names a command that the area does not have.
    std::map<std::string_view, const detail::CommandMeta*> byName;
    for (const auto& cmd : area->commands) byName[cmd.name] = &cmd;
    for (const auto& lk : area->lookups) {
      if (lk.hook) continue;  // hand-written helpers have tests of their own
      SCOPED_TRACE(std::string(area->area) + "." + std::string(lk.name));
      const auto* cmd = byName.at(lk.command);
      const auto& resp = cmd->response();
      // The member holding the items is found through the response description: its key builds the
      // reply and its sub-record describes one item.
      const detail::FieldDesc* list = nullptr;
      for (const auto& f : resp.fields) {
        if (f.name == lk.list) list = &f;
      }
      ASSERT_NE(list, nullptr);
      const auto& item = list->sub();
      // Every other member of an item holds its sample ("@@<key>" for texts), so a lookup
      // error that showed more of an item than its id and name would show "@@".
      auto itemJSON = [&](const std::string& id, const std::string& name) {
        std::string o = "{";
        for (const auto& f : item.fields) {
          if (o.size() > 1) o += ',';
          o += '"' + std::string(f.key) + "\":";
          // Where the id is an integer the reply needs a number, so the `id` argument is ignored
          // and a fixed one is sent.
          if (f.key == "id" && f.kind == detail::Kind::kInt) {
            o += "17";
          } else if (f.key == "id") {
            o += '"' + id + '"';
          } else if (f.key == "name") {
            o += '"' + name + '"';
          } else {
            o += SampleValue(f, 1);
          }
        }
        return o + "}";
      };
      // The count and the items are given separately. With no items the list member is left out
      // altogether, so set(0, {}) replies {"r":{"count":0}}.
      auto set = [&](int count, const std::vector<std::string>& items) {
        std::string r = R"({"r":{"count":)" + std::to_string(count);
        if (!items.empty()) {
          r += ",\"" + std::string(list->key) + "\":[";
          for (std::size_t i = 0; i < items.size(); ++i) r += (i ? "," : "") + items[i];
          r += "]";
        }
        // The text is put together first and the lock covers only the assignment that the server's
        // callback can see.
        std::lock_guard<std::mutex> l(mu);
        reply = r + "}}";
      };
      const bool byID = lk.kind == "ByID";
      const std::string arg = byID ? "i-wanted" : "wanted";

      set(0, {});
      std::size_t before = s.Count();
      auto none = lk.run(*c, arg);
      EXPECT_EQ(none.count, 0);
      ASSERT_TRUE(none.error);
      EXPECT_FALSE(none.found);
      auto reqs = s.Requests();
      ASSERT_GT(reqs.size(), before);
      EXPECT_EQ(reqs[before].Command(), cmd->word);
      EXPECT_EQ(reqs[before].Param(std::string(lk.filter)), arg);
      // Some lookups send further parameters of their own accord; only their presence is checked,
      // not their value.
      for (auto x : lk.extra) EXPECT_TRUE(reqs[before].Has(std::string(x))) << x;

      set(1, {itemJSON("i-1", "wanted")});
      // A single item is taken as the answer without comparing it with the argument: a ByID lookup
      // asks for "i-wanted" and still succeeds with "i-1".
      auto one = lk.run(*c, arg);
      EXPECT_EQ(one.count, 1);
      EXPECT_FALSE(one.error) << one.error->Message();
      EXPECT_TRUE(one.found);
      if (lk.kind == "ID") { EXPECT_EQ(one.id, "i-1"); }

      set(2, {itemJSON("i-1", "other"), itemJSON("i-2", "another")});
      // Neither item is named "wanted", so the lookup has to fail as ambiguous and still report
      // the count of 2.
      auto many = lk.run(*c, arg);
      EXPECT_EQ(many.count, 2);
      ASSERT_TRUE(many.error);
      EXPECT_FALSE(many.found);
      EXPECT_EQ(many.error->Message().find("@@"), std::string::npos) << many.error->Message();
      if (byID) {
        EXPECT_NE(many.error->Message().find(std::string(lk.itemWord)), std::string::npos)
            << many.error->Message();
      }
      if (lk.kind == "ID") {
        set(2, {itemJSON("i-1", "other"), itemJSON("i-2", "wanted")});
        // With two items, an exact name match settles the choice: the second is called "wanted",
        // so its id is returned although it is not the first.
        auto exact = lk.run(*c, arg);
        EXPECT_FALSE(exact.error);
        EXPECT_EQ(exact.id, "i-2");
      }
      ++helpers;
    }
  }
  EXPECT_GT(helpers, 200);
}

// A failing transport: no error text of any command repeats a parameter value (the GET form
// carries the key, the signature and every secret parameter in its URL).
TEST(Areas, FailingTransportShowsNoParameterValue) {
  // Port 1 on the loopback address is used so that the connection fails. Both credentials contain
  // "marker", so one search of the error text covers them.
  auto c = NewAsyncClient("http://127.0.0.1:1/client/api", "api-key-marker", "secret-marker", true,
                          {WithClock(std::make_shared<FakeClock>())});
  c->HTTPGETOnly = true;
  int commands = 0;
  for (const auto* area : detail::AllAreas()) {
    for (const auto& cmd : area->commands) {
      SCOPED_TRACE(std::string(area->area) + "." + std::string(cmd.name));
      auto p = cmd.newParams();
      for (const auto& m : p->meta_().params) ASSERT_TRUE(p->setValue_(m.key, Sample(m)));
      auto r = cmd.invoke(*c, *p);
      ASSERT_TRUE(r.error);
      const std::string msg = r.error->Message();
      for (const auto& m : p->meta_().params) {
        // Only string samples are searched for, since they are distinctive; "true" or "-7" could
        // stand in an error text for other reasons.
        if (m.type == ParamType::kString) { EXPECT_EQ(msg.find("v " + std::string(m.key)), std::string::npos) << msg; }
      }
      EXPECT_EQ(msg.find("marker"), std::string::npos) << msg;
      ++commands;
    }
  }
  // An exact total, so adding or removing a described command means changing this number. Commands
  // with converted replies, which the round trip skips, are counted here.
  EXPECT_EQ(commands, 819);
}

TEST(Areas, InterfacesRecordsAndMembers) {
  std::set<std::string_view> members;
  for (const auto* area : detail::AllAreas()) {
    SCOPED_TRACE(area->area);
    // insert() reports false for a name already present, so two areas cannot share a client
    // member.
    EXPECT_TRUE(members.insert(area->member).second);
    std::vector<std::string_view> order(area->interfaceOrder.begin(), area->interfaceOrder.end());
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
    // Each command accounts for two interface methods and each lookup for one: 3 commands and 2
    // lookups make 8.
    std::size_t expected = 2 * area->commands.size() + area->lookups.size();
    EXPECT_EQ(order.size(), expected);
    // A negative number means the description states no count, so there is nothing to compare.
    if (area->interfaceMethods >= 0) { EXPECT_EQ(static_cast<int>(order.size()), area->interfaceMethods); }
    for (auto fn : area->records) {
      const auto& d = fn();
      void* rec = d.make();
      EXPECT_TRUE(detail::DecodeRecord("{}", rec, d)) << d.name;
      // A null reply is accepted just like an empty object, while an array is refused.
      EXPECT_TRUE(detail::DecodeRecord("null", rec, d)) << d.name;
      EXPECT_FALSE(detail::DecodeRecord("[]", rec, d)) << d.name;
      d.destroy(rec);
    }
  }
  EXPECT_TRUE(members.contains("Project"));
  EXPECT_TRUE(members.contains("Asyncjob"));
}

struct TempDir {
  std::string path;
  TempDir() {
    // mkdtemp writes the generated name over the X characters, so the template has to be a
    // writable array and not a pointer to a literal.
    char tmpl[] = "/tmp/ombrix-gen-XXXXXX";
    path = mkdtemp(tmpl);
  }
  // Running the removal from the destructor clears the directory even when an assertion leaves the
  // test early.
  ~TempDir() { std::system(("rm -rf '" + path + "'").c_str()); }
};

// A reply that reuses another record's sub-records names them after itself too.
TEST(Areas, RepliesNameTheSubRecordsTheyReuse) {
  // These are checked at compile time: the names have to be the same type, and a separate record
  // with equal fields would not do.
  static_assert(std::is_same_v<DeployVirtualMachineResponseAffinitygroup, VirtualMachineAffinitygroup>);
  static_assert(std::is_same_v<StartVirtualMachineResponseSecuritygroup, VirtualMachineSecuritygroup>);
  static_assert(std::is_same_v<UpdateVmNicIpResponseSecuritygroupRule, VirtualMachineSecuritygroupRule>);
  static_assert(std::is_same_v<VirtualMachinesMetricSecuritygroupRule, VirtualMachineSecuritygroupRule>);
  static_assert(std::is_same_v<CreateNetworkOfferingResponseService, NetworkOfferingServiceInternal>);
  static_assert(std::is_same_v<UpdateNetworkOfferingResponseServiceCapability,
                               NetworkOfferingServiceInternalCapability>);
  DeployVirtualMachineResponse r;
  ASSERT_TRUE(Unmarshal(R"({"securitygroup": [{"name": "web", "egressrule": [{"startport": 443}]}]})", r));
  ASSERT_EQ(r.Securitygroup.size(), 1u);
  const DeployVirtualMachineResponseSecuritygroupRule& rule = r.Securitygroup[0].Egressrule.at(0);
  EXPECT_EQ(rule.Startport, 443);
}

std::pair<int, std::string> RunGenerator(const std::string& file) {
  // The generator's error output is merged into its standard output, because popen hands back only
  // the latter.
  std::string cmd = std::string(OMBRIX_PYTHON) + " " + OMBRIX_SOURCE_DIR + "/gen/ombrix_gen.py check '" +
                    file + "' 2>&1";
  FILE* f = popen(cmd.c_str(), "r");
  std::string out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, f)) out += buf;
  // pclose returns a wait status, from which WEXITSTATUS takes the exit code. The output has been
  // read to its end by then.
  int rc = pclose(f);
  return {WEXITSTATUS(rc), out};
}

// Checks `file` (holding `body`): sound when `want` is empty, else refused with `want` in the
// message (and the file's own name, when `namesFile`).
void ExpectGenerator(const std::string& file, const std::string& body, const std::string& want, bool namesFile) {
  auto [rc, out] = RunGenerator(file);
  if (want.empty()) {
    EXPECT_EQ(rc, 0) << out;
    return;
  }
  // Python also exits with 1 on an uncaught exception, so the code alone does not prove a
  // deliberate refusal; the message check below does.
  EXPECT_EQ(rc, 1) << body;
  EXPECT_NE(out.find(want), std::string::npos) << out;
  if (namesFile) {
    EXPECT_NE(out.find(file), std::string::npos) << out;
  }
}

TEST(Generator, RefusesBrokenDescriptions) {
  TempDir dir;
  // This opens the JSON object and ends with a comma, so each case has to supply the remaining
  // members and the closing brace.
  const std::string head = R"({"area": "Zone", "member": "Zone", "memberIndex": 97, )";
  // No response is named here, and the case without records shows that ListZonesResponse is then
  // looked for; that is the name okRec defines.
  const std::string okCmd =
      R"({"name": "ListZones", "word": "listZones", "method": "GET", "reply": "PlainReply"})";
  const std::string okRec = R"({"name": "ListZonesResponse", "list": true, "fields": [{"key": "count", "name": "Count", "type": "int"}]})";
  struct {
    std::string body;
    std::string want;
  } cases[] = {
      {head + R"("commands": [)" + okCmd + R"(], "records": [)" + okRec + "]}", ""},
      {head + R"("commands": [], "extra": 1})", "unknown member 'extra'"},
      {head + R"("commands": [{"name": "ListZones", "word": "listZones", "method": "PUT", "reply": "PlainReply"}]})",
       "'method' must be GET or POST"},
      {head + R"("commands": [)" + okCmd + "]}", "unknown response record 'ListZonesResponse'"},
      {head + R"("commands": [{"name": "A", "word": "a", "method": "GET", "reply": "PlainReply", "response": "R",
         "optional": [{"key": "tags", "type": "map"}]}], "records": [{"name": "R", "fields": []}]})",
       "a map parameter needs 'scheme'"},
      {head + R"("commands": [], "records": [{"name": "R", "fields": [{"key": "a", "name": "A", "type": "text"}]}]})",
       "unknown field type 'text'"},
      {head + R"("commands": [], "records": [{"name": "R", "fields": [{"key": "a", "name": "A", "type": "string"},
         {"key": "a", "name": "B", "type": "string"}]}]})",
       "duplicate key 'a'"},
      {head + R"("commands": [], "records": [{"name": "R", "fields": [{"key": "n", "name": "N", "type": "list", "record": "Nope"}]}]})",
       "unknown record 'Nope'"},
      {"{\"area\": \"Zone\",", "not valid JSON"},
  };
  int i = 0;
  for (const auto& c : cases) {
    // Each case has a file name of its own, so the name found in a message belongs to the case
    // being checked.
    std::string file = dir.path + "/case" + std::to_string(i++) + ".json";
    // The temporary stream is closed at the end of this statement, so the body is on disk before
    // the generator starts.
    std::ofstream(file) << c.body;
    ExpectGenerator(file, c.body, c.want, true);
  }
}

// A field may name a record of another area ("Name@Area", the file beside it); a reference the
// generator cannot place on exactly one record, or areas that name each other, are refused.
TEST(Generator, RecordsOfOtherAreas) {
  TempDir dir;
  auto write = [&](const std::string& name, const std::string& body) {
    std::ofstream(dir.path + "/" + name) << body;
    return dir.path + "/" + name;
  };
  auto area = [](const std::string& a, int index, const std::string& records) {
    return R"({"area": ")" + a + R"(", "member": ")" + a + R"(", "memberIndex": )" + std::to_string(index) +
           R"(, "commands": [], "records": [)" + records + "]}";
  };
  auto holder = [](const std::string& ref) {
    return R"({"name": "Holder", "fields": [{"key": "network", "name": "Network", "type": "list", "record": ")" +
           ref + R"("}]})";
  };
  // References are resolved against files in the same directory, so these neighbours have to exist
  // before a case runs. Pod defines a "Net" too, for the case that takes the same name from two
  // areas.
  write("Network.json", area("Network", 52, R"({"name": "Net", "fields": [{"key": "id", "name": "Id", "type": "string"}]})"));
  write("Pod.json", area("Pod", 60, R"({"name": "Net", "fields": [{"key": "id", "name": "Id", "type": "string"}]})"));
  struct {
    std::string file, body, want;
  } cases[] = {
      {"Zone.json", area("Zone", 97, holder("Net@Network")), ""},
      {"Zone.json", area("Zone", 97, holder("Net")), "unknown record 'Net'"},
      {"Zone.json", area("Zone", 97, holder("Nope@Network")), "unknown record 'Nope' in area Network"},
      {"Zone.json", area("Zone", 97, holder("Net@Nowhere")), "unknown area 'Nowhere'"},
      {"Zone.json", area("Zone", 97, holder("Net@Network") + R"(, {"name": "Net", "fields": []})"),
       "'Net@Network' is ambiguous"},
      {"Zone.json", area("Zone", 97, holder("Tags@Network")), "'Tags@Network' is ambiguous"},
      {"Zone.json",
       area("Zone", 97,
            R"({"name": "Holder", "fields": [{"key": "a", "name": "A", "type": "record", "record": "Net@Network"},
                {"key": "b", "name": "B", "type": "record", "record": "Net@Pod"}]})"),
       "'Net@Pod' is ambiguous"},
      {"Zone.json", area("Zone", 97, holder("Net@Net@Network")), "is not a valid identifier"},
      // VLAN names a record of VPC, VPC one of VLAN: their headers would include each other.
      {"VLAN.json", area("VLAN", 89, holder("Ring@VPC") + R"(, {"name": "Back", "fields": []})"),
       "areas name each other's records: VLAN -> VPC -> VLAN"},
  };
  // Completes the ring for the last case: Holder in VLAN refers to Ring in VPC, whose field refers
  // to Back in VLAN. No case refers to VPC except that one.
  write("VPC.json", area("VPC", 91, R"({"name": "Ring", "fields": [{"key": "b", "name": "B", "type": "record", "record": "Back@VLAN"}]})"));
  // Opening the stream again truncates Zone.json, so each case replaces the body of the one before
  // while the neighbouring files stay in place.
  for (const auto& c : cases) ExpectGenerator(write(c.file, c.body), c.body, c.want, false);
}

}  // namespace
}  // namespace ombrix
