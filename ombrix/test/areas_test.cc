// Table-driven checks over every described area: each command is sent with every parameter
// set and its reply decoded by its shape; interfaces are ordered; the generator refuses
// broken descriptions with a clear error.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>

#include "ombrix/ombrix.h"
#include "test_server.h"

namespace ombrix {
namespace {

using testing::FakeClock;
using testing::Reply;
using testing::Request;
using testing::TestServer;

ParamValue Sample(const detail::ParamMeta& m) {
  switch (m.type) {
    case ParamType::kString: return std::string("v ") + std::string(m.key);
    case ParamType::kBool: return true;
    case ParamType::kInt:
    case ParamType::kInt64: return std::int64_t{-7};
    case ParamType::kFloat64: return 0.25;
    case ParamType::kStringList: return StringList{"a", "b"};
    case ParamType::kMap: return StringMap{{"k", "v"}};
    case ParamType::kMapList: return StringMapList{{{"k", "v"}}};
    case ParamType::kUuid: return UUID("u-1");
  }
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
    case ParamType::kStringList: return {k, "a,b"};
    case ParamType::kUuid: return {k, "u-1"};
    case ParamType::kMapList: return {k + "[0].k", "v"};
    case ParamType::kMap:
      switch (m.scheme) {
        case MapScheme::KeyValueMap: return {k + "[0].value", "v"};
        case MapScheme::PairMap: return {k + "[0]." + std::string(m.pairB), "v"};
        default: return {k + "[0].k", "v"};
      }
  }
  return {};
}

std::string ShapedResult(const detail::CommandMeta& c) {
  switch (c.shape) {
    case ReplyShape::UnwrappedReply: return R"({"item":{}})";
    case ReplyShape::NestedReply: return "{\"" + std::string(c.nestedKey) + "\":{}}";
    default: return "{}";
  }
}

TEST(Areas, EveryCommandRoundTrips) {
  TestServer s;
  const detail::CommandMeta* current = nullptr;
  s.OnRequest([&](const Request& r) {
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
      std::size_t before = s.Count();
      auto r = cmd.invoke(*c, *p);
      ASSERT_FALSE(r.error) << r.error->Message();
      ASSERT_NE(r.record, nullptr);
      auto reqs = s.Requests();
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
  EXPECT_GT(commands, 0);
}

TEST(Areas, InterfacesRecordsAndMembers) {
  std::set<std::string_view> members;
  for (const auto* area : detail::AllAreas()) {
    SCOPED_TRACE(area->area);
    EXPECT_TRUE(members.insert(area->member).second);
    std::vector<std::string_view> order(area->interfaceOrder.begin(), area->interfaceOrder.end());
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
    std::size_t expected = 2 * area->commands.size() + area->lookups.size();
    EXPECT_EQ(order.size(), expected);
    if (area->interfaceMethods >= 0) EXPECT_EQ(static_cast<int>(order.size()), area->interfaceMethods);
    for (auto fn : area->records) {
      const auto& d = fn();
      void* rec = d.make();
      EXPECT_TRUE(detail::DecodeRecord("{}", rec, d)) << d.name;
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
    char tmpl[] = "/tmp/ombrix-gen-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { std::system(("rm -rf '" + path + "'").c_str()); }
};

std::pair<int, std::string> RunGenerator(const std::string& file) {
  std::string cmd = std::string(OMBRIX_PYTHON) + " " + OMBRIX_SOURCE_DIR + "/gen/ombrix_gen.py check '" +
                    file + "' 2>&1";
  FILE* f = popen(cmd.c_str(), "r");
  std::string out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, f)) out += buf;
  int rc = pclose(f);
  return {WEXITSTATUS(rc), out};
}

TEST(Generator, RefusesBrokenDescriptions) {
  TempDir dir;
  const std::string head = R"({"area": "Zone", "member": "Zone", "memberIndex": 97, )";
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
    std::string file = dir.path + "/case" + std::to_string(i++) + ".json";
    std::ofstream(file) << c.body;
    auto [rc, out] = RunGenerator(file);
    if (c.want.empty()) {
      EXPECT_EQ(rc, 0) << out;
    } else {
      EXPECT_EQ(rc, 1) << c.body;
      EXPECT_NE(out.find(c.want), std::string::npos) << out;
      EXPECT_NE(out.find(file), std::string::npos) << out;
    }
  }
}

}  // namespace
}  // namespace ombrix
