// The single-pass reader against the table-driven reference decoder: samples built from every
// record's own field list (valid ones, which the reader must take, and faulty ones, which must
// give the reference's first error), the fuzz seeds, and large lists read on several threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <functional>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

#include "../../fuzz/ombrix_decode_driver.h"

namespace ombrix {
namespace {

using detail::FieldDesc;
using detail::Kind;
using detail::RecordDesc;

// Builds JSON texts for a record from its description.
struct Sampler {
  enum Style { kPlain, kServer, kTwice };
  Style style = kPlain;
  int n = 0;  // makes values differ from member to member

  std::string Text() {
    ++n;
    switch (style == kPlain ? 0 : n % 4) {
      case 0: return "\"t" + std::to_string(n) + "\"";
      case 1: return R"("q\"b\\s\/\b\f\n\r\t \u00e9\ud83d\ude00 )" + std::to_string(n) + "\"";
      case 2: return "\"\xc3\xbc \xe2\x82\xac \xf0\x9f\x98\x80 " + std::to_string(n) + "\"";
      default: return "\"\"";
    }
  }
  std::string Int() {
    static const char* kInts[] = {"0", "-9223372036854775808", "9223372036854775807",
                                  "9007199254740993", "-42"};
    ++n;
    return style == kPlain ? std::to_string(n) : kInts[n % 5];
  }
  std::string Float() {
    static const char* kFloats[] = {"2.5", "-0.125", "1e-7", "12345678901234567890",
                                    "1.7976931348623157E308", "-0.0", "3"};
    return kFloats[++n % 7];
  }

  std::string Value(const FieldDesc& f, int level) {
    switch (f.kind) {
      case Kind::kString: return Text();
      case Kind::kBool: return ++n % 2 ? "true" : "false";
      case Kind::kInt: return Int();
      case Kind::kFloat: return Float();
      case Kind::kStringList: return "[" + Text() + ",null," + Text() + "]";
      case Kind::kInt64List: return "[" + Int() + ", null ," + Int() + "]";
      case Kind::kFloat64List: return "[" + Float() + ",null," + Float() + "]";
      case Kind::kMap: return "{\"k\":" + Text() + ",\"n\":null,\"K\":" + Text() + "}";
      case Kind::kMapList: return "[{\"a\":" + Text() + "},null,{}]";
      case Kind::kAny:
        return ++n % 2 ? R"({"o":[1,"s",true,null,{"x":1.5e3}],"e":"\u00e9"})" : "-17.25";
      case Kind::kAnyList: return "[\"a\",5,null,{\"b\":[]}," + Text() + "]";
      case Kind::kAnyMap: return "{\"x\":1,\"y\":[null]," + Text() + ":false}";
      case Kind::kRaw: return R"({"a": [1, 2] , "b":"\u00e9"})";
      case Kind::kUuid: return ++n % 3 == 0 ? "-7" : (n % 3 == 1 ? "\"a\\\"b-" + std::to_string(n) + "\"" : "42");
      case Kind::kRecord:
      case Kind::kOptRecord: {
        if (level >= 3) return "{}";
        std::string out;
        Object(out, f.sub(), level + 1);
        return out;
      }
      case Kind::kList: {
        if (level >= 3) return "[]";
        std::string out = "[";
        Object(out, f.sub(), level + 1);
        out += ",null,";
        Object(out, f.sub(), level + 1);
        return out + "]";
      }
    }
    return "null";
  }

  void Object(std::string& out, const RecordDesc& d, int level) {
    std::set<std::string> folded, clashing;
    for (const auto& f : d.fields) {
      std::string low(f.key);
      for (auto& c : low) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (!folded.insert(low).second) clashing.insert(low);
    }
    std::vector<const FieldDesc*> order;
    for (const auto& f : d.fields) order.push_back(&f);
    if (style != kPlain) std::reverse(order.begin(), order.end());
    out += style == kServer ? "{ " : "{";
    bool first = true;
    int i = 0;
    for (const FieldDesc* f : order) {
      std::string key(f->key);
      std::string low = key;
      for (auto& c : low) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      const int repeat = style == kTwice ? 2 : 1;
      for (int r = 0; r < repeat; ++r) {
        if (!first) out += style == kServer ? " ,\n\t" : ",";
        first = false;
        std::string k = key;
        if (style == kServer && ++i % 3 == 0 && !clashing.count(low)) {
          for (auto& c : k) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
        out += "\"" + k + "\"" + (style == kServer ? " : " : ":");
        const bool null = style == kServer && i % 4 == 0 && f->kind != Kind::kUuid;
        out += null ? "null" : Value(*f, level);
        if (style == kServer && i % 5 == 0) {
          out += R"(, "zz_unknown": {"a":[1,{"b":null}],"c":"\u00e9","d":-1.5e-3})";
        }
      }
    }
    out += style == kServer ? "\n}" : "}";
  }
};

// A value of a kind no member of `k` takes (empty: every kind fits).
std::string WrongValue(Kind k) {
  switch (k) {
    case Kind::kString: return "5";
    case Kind::kBool: return "\"true\"";
    case Kind::kInt: return "1.5";
    case Kind::kFloat: return "\"2.5\"";
    case Kind::kStringList: return "[1]";
    case Kind::kInt64List: return "[\"1\"]";
    case Kind::kFloat64List: return "{}";
    case Kind::kMap: return "{\"a\":1}";
    case Kind::kMapList: return "[[]]";
    case Kind::kAnyList: return "{}";
    case Kind::kAnyMap: return "[]";
    case Kind::kUuid: return "true";
    case Kind::kRecord:
    case Kind::kOptRecord: return "\"x\"";
    case Kind::kList: return "[5]";
    case Kind::kAny:
    case Kind::kRaw: return "";
  }
  return "";
}

// The fault-injected texts of a record: each member in turn with a value of the wrong kind,
// and the whole sample cut short, with a broken escape and with a byte that is no UTF-8.
std::vector<std::string> FaultySamples(const RecordDesc& d, const std::string& good) {
  std::vector<std::string> out;
  for (const auto& f : d.fields) {
    const std::string wrong = WrongValue(f.kind);
    if (wrong.empty()) continue;
    std::string s = "{\"" + std::string(f.key) + "\":" + wrong + "}";
    out.push_back(s);
    out.push_back(good.substr(0, good.size() - 1) + ",\"" + std::string(f.key) + "\":" + wrong + "}");
  }
  out.push_back(good.substr(0, good.size() / 2));
  out.push_back("{\"zz\":\"a\\x\"}");
  out.push_back("{\"zz\":\"a\xff\"}");
  out.push_back(good + " x");
  return out;
}

// `text` with an unknown member of 40 bytes before its last byte: the reader matches keys and
// copies short texts in blocks only where the text runs on that far.
std::string Padded(std::string_view text) {
  if (text.empty()) return std::string(text);
  return std::string(text.substr(0, text.size() - 1)) +
         R"(,"zz_padding":"........................................")" + text.back();
}

TEST(DecodeReader, AgreesWithTheReferenceOnEveryRecord) {
  const auto& records = fuzz::AllRecords();
  ASSERT_GT(records.size(), 1000u);
  std::size_t valid = 0, faulty = 0;
  for (const RecordDesc* d : records) {
    for (auto style : {Sampler::kPlain, Sampler::kServer, Sampler::kTwice}) {
      Sampler s{style};
      std::string text;
      s.Object(text, *d, 0);
      EXPECT_EQ(fuzz::Disagreement(text, *d), "") << d->name << ": " << text;
      void* rec = d->make();
      EXPECT_TRUE(detail::DecodeRecordReference(text, rec, *d)) << d->name << ": " << text;
      d->destroy(rec);
      rec = d->make();
      EXPECT_TRUE(detail::DecodeRecordDirect(text, rec, *d)) << "left to the reference: " << d->name << ": " << text;
      d->destroy(rec);
      ++valid;
      if (style == Sampler::kPlain) {
        for (const auto& bad : FaultySamples(*d, text)) {
          EXPECT_EQ(fuzz::Disagreement(bad, *d), "") << d->name << ": " << bad;
          ++faulty;
        }
      }
    }
    if (d->lenient) {
      for (const char* t : {R"({"success":"true","ostypeid":12.9})", R"({"success":"TRUE","ostypeid":-3.5})",
                            R"({"success":"","ostypeid":"7"})", R"({"success":true,"ostypeid":1e400})",
                            R"({"ostypeid":123456789012345678901234567890})",
                            R"({"Success":"true","OSTYPEID":7})"}) {
        EXPECT_EQ(fuzz::Disagreement(t, *d), "") << d->name << ": " << t;
        EXPECT_EQ(fuzz::Disagreement(Padded(t), *d), "") << d->name << ": " << Padded(t);
      }
    }
  }
  EXPECT_GT(valid, 3000u);
  EXPECT_GT(faulty, 10000u);
}

// Edge tokens: each decoded both ways into a NIC; where the reader leaves one, the client
// still gives the reference's result.
TEST(DecodeReader, EdgeTokensAgree) {
  const char* cases[] = {
      R"({"mtu":-0})",          R"({"mtu":0})",          R"({"mtu":-9223372036854775808})",
      R"({"mtu":-9223372036854775809})",  R"({"mtu":01})", R"({"mtu":1.0})", R"({"mtu":1e2})",
      R"({"mtu":-})",           R"({"mtu":2.})",         R"({"id":"\u0000x"})",
      R"({"id":"\ud800"})",     R"({"id":"\udc00"})",    R"({"id":"\ud800\u0041"})",
      R"({"id":"\uD83D\uDE00"})", "{\"id\":\"\xed\xa0\x80\"}", "{\"id\":\"\xc0\xaf\"}",
      "{\"id\":\"\xf4\x90\x80\x80\"}", "{\"id\":\"a\tb\"}", R"({"isdefault":tru})",
      R"({"isdefault":true,})", R"({,"isdefault":true})", R"({"isdefault" true})",
      "\xef\xbb\xbf{}",         " \n\t{} \r\n",          "{} {}",
      "",                        "nul",                   "null",
      "[]",                      "\"x\"",                 R"({"secondaryip":[null,{"id":"a"},null]})",
      R"({"secondaryip":[{"id":"a"},]})", R"({"ipaddresses":["a",null,"b"]})",
      R"({"zz":[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]}",
      R"({"zz":tru,"id":"a"})", R"({"zz":01,"id":"a"})", R"({"id":"a","id":"b","ID":"c"})",
      R"({"mtu":12345678901234567})", R"({"mtu":123456789012345678})", R"({"mtu":-123456789012345678})",
      R"({"mtu":1234567890123456789})", R"({"mtu":9223372036854775808})", R"({"mtu":1E2})",
      R"({"mtu":-01})",         R"({"mtu":00})",         R"({"mtu":7x})",
      R"({"id":"a","gateway":"\u00e9\"x"})", R"({"id":"0123456789abcde","gateway":"x"})",
      R"({"id":"0123456789abcdef","gateway":"x"})", R"({"id":"ab\"c","gateway":"x"})",
      "{\"id\":\"ab\xc3\xa9\",\"gateway\":\"x\"}", "{\"id\":\"a\x01\",\"gateway\":\"x\"}",
      R"({"id":"ab","ID":"cd","Id":"ef"})", R"({"isdefault":true,"isdefault":false,"mtu":1})",
  };
  const RecordDesc& d = DescOf<Nic>();
  fuzz::ForEachJsonKernel([&](const std::string& kernel) {
    SCOPED_TRACE("simdjson kernel " + kernel);
    for (const char* c : cases) {
      EXPECT_EQ(fuzz::Disagreement(c, d), "") << c;
      EXPECT_EQ(fuzz::Disagreement(Padded(c), d), "") << Padded(c);
    }
  });
  EXPECT_EQ(fuzz::Disagreement(R"({"jobresult":{"a" : [1, 2] },"managementserverid":"x\"y"})",
                               DescOf<QueryAsyncJobResultResponse>()),
            "");
}

// Numbers of more than 19 digits (in the exponent too), in a float member, a float list and a
// raw-JSON member: both decoders give the correctly rounded double, whichever reads the text.
TEST(DecodeReader, LongNumbersAreReadExactly) {
  const char* tokens[] = {
      "0.00000000000800000000000000000000",
      "0.000000000008000000000000000000000000000000000000000000000000000000000000000000",
      "123456789012345678901234567890", "-1.00000000000000011102230246251565404236316680908203125",
      "0.1000000000000000055511151231257827021181583404541015625", "2.2250738585072011e-308",
      "1e000000000000000000000000", "0e3000000000000000000", "-2.5E+0000000000000000000000001",
  };
  for (const std::string t : tokens) {
    double want = 0;
    std::from_chars(t.data(), t.data() + t.size(), want);
    for (const std::string& text : {R"({"balance":)" + t + "}", R"({"balance":)" + t + R"(,"quota":2})",
                                    R"({"balance":)" + t + R"(,"quota":tru})"}) {
      QuotaSummary q;
      const bool ok(detail::DecodeRecordReference(text, &q, DescOf<QuotaSummary>()));
      EXPECT_EQ(ok, text.find("tru}") == std::string::npos) << text;  // malformed: refused whole
      if (ok) {
        EXPECT_EQ(q.Balance, want) << text;
        EXPECT_EQ(q.Quota, text.find("quota") != std::string::npos ? 2 : 0) << text;
      }
      EXPECT_EQ(fuzz::Disagreement(text, DescOf<QuotaSummary>()), "") << text;
    }
    const std::string list = R"({"systemloadaverages":[1,)" + t + ",3]}";
    ManagementServersMetric m;
    ASSERT_TRUE(detail::DecodeRecordReference(list, &m, DescOf<ManagementServersMetric>())) << list;
    EXPECT_EQ(m.Systemloadaverages, (std::vector<double>{1, want, 3})) << list;
    EXPECT_EQ(fuzz::Disagreement(list, DescOf<ManagementServersMetric>()), "") << list;
    const std::string raw = R"({"icon":{"x":)" + t + R"(,"y":[)" + t + "]}}";
    VirtualMachine vm;
    ASSERT_TRUE(detail::DecodeRecordReference(raw, &vm, DescOf<VirtualMachine>())) << raw;
    EXPECT_EQ(vm.Icon["x"].get<double>(), want) << raw;
    EXPECT_EQ(vm.Icon["y"][0].get<double>(), want) << raw;
    EXPECT_EQ(fuzz::Disagreement(raw, DescOf<VirtualMachine>()), "") << raw;
  }
}

// Items whose members come in two orders, by turns and with an unknown member or a key of
// another case now and then: the orders the reader learned must never pick the wrong field.
TEST(DecodeReader, ItemsOfChangingShapesAgree) {
  const char* shapes[] = {
      R"({"id":"n-A","networkid":"net-1","ipaddress":"10.0.0.1","isdefault":true,"mtu":1500,"macaddress":"02:00:00:00:00:01"})",
      R"({"mtu":9000,"macaddress":"02:00:00:00:00:02","ipaddress":"10.0.0.2","id":"n-B","isdefault":false})",
      R"({"id":"n-C","zz":"x","networkid":"net-2","IPADDRESS":"10.0.0.3","isdefault":null,"mtu":1})",
      R"({"id":"n-D","networkid":"net-3","ipaddress":"10.0.0.4","isdefault":true,"mtu":"big"})",
  };
  for (const std::vector<int>& turns : std::vector<std::vector<int>>{{0, 1, 0, 1, 0, 1}, {0, 0, 2, 0, 1, 2, 1},
                                                                     {1, 0, 1, 0, 3}, {3, 0, 1}}) {
    std::string text = R"({"nic":[)";
    for (std::size_t i = 0; i < turns.size(); ++i) text += (i ? "," : "") + std::string(shapes[turns[i]]);
    text += "]}";
    EXPECT_EQ(fuzz::Disagreement(text, DescOf<VirtualMachine>()), "") << text;
  }
}

TEST(DecodeReader, FuzzSeedsAgree) {
  fuzz::ForEachJsonKernel([](const std::string& kernel) {
    SCOPED_TRACE("simdjson kernel " + kernel);
    const auto& records = fuzz::AllRecords();
    std::size_t seeds = 0;
    for (const auto& e : std::filesystem::directory_iterator(OMBRIX_FUZZ_CORPUS)) {
      std::ifstream f(e.path(), std::ios::binary);
      const std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
      ++seeds;
      for (std::string_view text : {std::string_view(s), std::string_view(s).substr(std::min<std::size_t>(2, s.size()))}) {
        EXPECT_EQ(fuzz::RawValueDisagreement(text), "") << e.path();
        auto inner = getRawValue(text);
        auto handed = getRawValue(std::string(text));  // the value in the text's place
        ASSERT_EQ(handed.has_value(), inner.has_value()) << e.path();
        if (inner) {
          EXPECT_EQ(*handed, *inner) << e.path();
        } else {
          EXPECT_EQ(handed.error().Message(), inner.error().Message()) << e.path();
        }
        for (const RecordDesc* d : records) {
          EXPECT_EQ(fuzz::Disagreement(text, *d), "") << e.path() << " into " << d->name;
          if (inner) { EXPECT_EQ(fuzz::Disagreement(*inner, *d), "") << e.path() << " unwrapped, into " << d->name; }
        }
      }
    }
    EXPECT_GE(seeds, 10u);
  });
}

TEST(DecodeReader, UnwrappingAgrees) {
  const char* cases[] = {
      R"({"count": 1, "iso": [{"id":"X"}]})", R"({"iso": [ {"id":"X"} ,{"id":"Y"}], "count": 2})",
      R"({"account": {"a":1}})",              R"({"a": 1, "b": 2})",
      R"({"a": {"x":1}, "a": {"y":2}})",      R"({"count": 0, "iso": []})",
      R"({"count": 0, "iso": null})",         R"({"count": 3})",
      "{}",                                   "null",
      R"({"count": 1, "iso": {"id":"X"}})",   "<html><body>502 Bad Gateway</body></html>",
      "[1,2]",                                R"({"a":1} x)",
      R"({"c\u006funt": 1, "iso": ["s"]})",   R"({"count": 1, "iso": [null]})",
      R"({"a": {"password":"p"}, "b":1})",    R"({"a": "\ud800"})",
      R"({"r":{"k":1 2}})",                   R"({"r":{"id":"a\","x":"b\"}})",
      R"({"count":1tru,"a":[1]})",            R"({"count":1,"a":[{"x":"\q"}]})",
  };
  fuzz::ForEachJsonKernel([&](const std::string& kernel) {
    SCOPED_TRACE("simdjson kernel " + kernel);
    for (const char* c : cases) EXPECT_EQ(fuzz::RawValueDisagreement(c), "") << c;
  });
}

// A whole reply text in one pass, and the public road (getRawValue on the text, or on the text
// handed over, then Unmarshal), against the two steps by the reference (getRawValue, then
// decoding): envelopes of one member and of the forms the one pass leaves alone.
TEST(DecodeReader, ReplyInOnePassAgreesWithTheTwoSteps) {
  const char* cases[] = {
      R"({"listprojectsresponse":{"count":1,"project":[{"id":"p","name":"a"}]}})",
      " \n{ \"listprojectsresponse\" :\t{\"count\":2} } \n",
      R"({"listprojectsresponse":{}})",
      R"({"listprojectsresponse":null})",
      R"({"l\u0069stprojectsresponse":{"count":3}})",
      R"({"a":{"count":1,"project":[{"id":"x"}]},"a":{"count":2}})",  // the last one counts
      R"({"a":{"count":1,"project":[{"id":"x"}]},"b":{"count":2}})",  // the first one counts
      R"({"count":1,"a":[{"count":4}]})",
      R"({"a":[{"count":4}],"count":1})",
      R"({"count":1})",
      R"({"a":{"count":"one"}})",
      R"({"a":{"count":1}} x)",
      R"({"a":{"count":1})",
      R"({"a":{"count":1}})" "}",
      R"({"a":{"count":01}})",
      R"({"a":[]})",
      R"({"a":"text"})",
      "{}",
      "<html>502</html>",
      "",
  };
  using L = ListProjectsResponse;
  auto reset = [](void* r) { *static_cast<L*>(r) = L{}; };
  // getRawValue, then Unmarshal, as a caller of the library writes it.
  auto publicRoad = [](auto&& text, L& out) -> base::Status {
    auto inner = getRawValue(std::forward<decltype(text)>(text));
    if (!inner) return base::Fail(inner.error());
    return Unmarshal(*inner, out);
  };
  for (const char* c : cases) {
    L one, two, three, four;
    std::string body = c;
    auto a = detail::DecodeReply(body, &one, DescOf<L>(), reset);
    std::string ref;
    auto inner = detail::RawValueReference(c);
    base::Status b = inner ? detail::DecodeRecordReference(*inner, &two, DescOf<L>())
                           : base::Status(base::Fail(inner.error()));
    const std::string held = c;
    const base::Status roads[] = {a, publicRoad(std::string_view(held), three), publicRoad(std::string(c), four)};
    const L* records[] = {&one, &three, &four};
    for (std::size_t i = 0; i < std::size(roads); ++i) {
      SCOPED_TRACE(i);
      ASSERT_EQ(roads[i].has_value(), b.has_value()) << c;
      if (!b) {
        EXPECT_EQ(roads[i].error().Message(), b.error().Message()) << c;
        continue;
      }
      std::string da, db;
      fuzz::Dump(da, records[i], DescOf<L>());
      fuzz::Dump(db, &two, DescOf<L>());
      EXPECT_EQ(da, db) << c;
    }
  }
}

// Every road from a reply of one member to the record T: the client's (the text handed over),
// getRawValue on the text kept or handed over and then Unmarshal, the reference's two steps;
// and, for the member's value alone, Unmarshal and the reference decoder. The same status on
// each is asked for, with `errPart` in its error (nullptr: no error).
template <class T>
void EveryRoad(const std::string& value, const char* errPart, const std::function<void(const T&)>& check = {}) {
  const std::string reply = R"({"r":)" + value + "}";
  auto reset = [](void* r) { *static_cast<T*>(r) = T{}; };
  T recs[6];
  std::string body = reply;
  const std::string kept = reply;
  auto publicRoad = [](auto&& text, T& out) -> base::Status {
    auto inner = getRawValue(std::forward<decltype(text)>(text));
    if (!inner) return base::Fail(inner.error());
    return Unmarshal(*inner, out);
  };
  auto inner = detail::RawValueReference(reply);
  const std::pair<const char*, base::Status> roads[] = {
      {"client", detail::DecodeReply(body, &recs[0], DescOf<T>(), reset)},
      {"getRawValue + Unmarshal", publicRoad(std::string_view(kept), recs[1])},
      {"the same, handed over", publicRoad(std::string(reply), recs[2])},
      {"reference", inner ? detail::DecodeRecordReference(*inner, &recs[3], DescOf<T>())
                          : base::Status(base::Fail(inner.error()))},
      {"Unmarshal of the value", Unmarshal(value, recs[4])},
      {"reference of the value", detail::DecodeRecordReference(value, &recs[5], DescOf<T>())},
  };
  for (std::size_t i = 0; i < std::size(roads); ++i) {
    const auto& [road, st] = roads[i];
    SCOPED_TRACE(std::string(road) + ": " + reply);
    if (errPart) {
      ASSERT_FALSE(st);
      EXPECT_NE(st.error().Message().find(errPart), std::string::npos) << st.error().Message();
    } else {
      ASSERT_TRUE(st) << st.error().Message();
      if (check) check(recs[i]);
    }
  }
  if (errPart) {
    T r;
    EXPECT_FALSE(detail::DecodeRecordDirect(value, &r, DescOf<T>())) << "the reader took " << value;
  }
}

// Numbers beyond the largest double are refused as 5e308 is, on every road and in every member
// that takes a number as a double; below the smallest they are a zero of their sign.
TEST(DecodeReader, NumbersBeyondTheDoubleRangeAreRefused) {
  constexpr const char* kRange = "Problem while parsing a number";
  const struct {
    const char* token;
    const char* errPart;
    double want;
  } cases[] = {
      {"5e308", kRange, 0},
      {"0.5000000000000000000001e309", kRange, 0},
      {"0.804317204191043486662061140E+310", kRange, 0},
      {"-1.7976931348623159e308", kRange, 0},
      {"123456789012345678901234567890e290", kRange, 0},
      {"1e400", kRange, 0},
      {"1.7976931348623157e308", nullptr, 1.7976931348623157e308},
      {"-0.17976931348623157000000000000000000001e309", nullptr, -1.7976931348623157e308},
      {"1e-400", nullptr, 0.0},
      {"-0.0000000000000000000000000000000000001e-300", nullptr, -0.0},
      {"4.9406564584124654e-324", nullptr, 4.9406564584124654e-324},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token);
    const std::string t = c.token;
    auto same = [&](double got) {
      EXPECT_EQ(got, c.want);
      EXPECT_EQ(std::signbit(got), std::signbit(c.want));
    };
    EveryRoad<QuotaSummary>(R"({"balance":)" + t + "}", c.errPart, [&](const QuotaSummary& q) { same(q.Balance); });
    EveryRoad<ManagementServersMetric>(R"({"systemloadaverages":[1,)" + t + "]}", c.errPart,
                                       [&](const ManagementServersMetric& m) {
                                         ASSERT_EQ(m.Systemloadaverages.size(), 2u);
                                         same(m.Systemloadaverages[1]);
                                       });
    EveryRoad<VirtualMachine>(R"({"icon":{"x":[)" + t + "]}}", c.errPart,
                              [&](const VirtualMachine& vm) { same(vm.Icon["x"][0].get<double>()); });
    EveryRoad<VirtualMachine>(R"({"icon":)" + t + "}", c.errPart,
                              [&](const VirtualMachine& vm) { same(vm.Icon.get<double>()); });
  }
}

// Malformed JSON anywhere in a reply, in members no record holds and in the values the
// unwrapping step takes by their extent too, is the decoding error on every road and with
// every kernel simdjson can choose.
TEST(DecodeReader, MalformedJsonIsRefusedOnEveryRoad) {
  const char* items[] = {
      R"({"id":"a","zz":"\q"})",         R"({"id":"a","zz":tru})",
      R"({"id":"a","zz":{"k":1 2}})",     R"({"id":"a","zz":[1,]})",
      R"({"id":"a","zz":01})",            R"({"id":"a","zz":"\u12"})",
      R"({"id":"a","zz":-})",             R"({"id":"a","zz":[}})",
      R"({"id":"a","zz":nul})",           R"({"id":"a","zz":{"k" 1}})",
      R"({"id":"a","zz":{1:2}})",         R"({"id":"a\","x":"b\"})",
      R"({"id":"a","details":{"k":"v",}})", R"({"id":"a","zz":[1 2]})",
      R"({"id":"a","zz":{"k":1,}})",      R"({"id":"a","zz":"x"y})",
      R"({"id":"a","zz":1.})",            R"({"id":"a","zz":[[[]]]]})",
      R"({"id":"a","zz":\"b"})",         "{\"id\":\"a\",\"zz\":\"\\\\\xff\"}",
  };
  const std::string lists[] = {
      R"({"count":1tru,"virtualmachine":[{"id":"a"}]})",
      R"({"count":1,"virtualmachine":[{"id":"a"} {"id":"b"}]})",
      R"({"count":1,"virtualmachine":[{"id":"a"}],})",
      R"({"count":1,"virtualmachine":[{"id":"a"}]:1})",
  };
  fuzz::ForEachJsonKernel([&](const std::string& kernel) {
    SCOPED_TRACE("simdjson kernel " + kernel);
    for (const char* item : items) {
      EveryRoad<ListVirtualMachinesResponse>(R"({"count":1,"virtualmachine":[)" + std::string(item) + "]}",
                                             "invalid JSON");
      EveryRoad<VirtualMachine>(item, "invalid JSON");
      EXPECT_EQ(fuzz::RawValueDisagreement(R"({"r":)" + std::string(item) + "}"), "") << item;
      auto v = getRawValue(R"({"r":)" + std::string(item) + "}");
      EXPECT_FALSE(v) << item << " gave " << *v;
    }
    for (const std::string& l : lists) EveryRoad<ListVirtualMachinesResponse>(l, "invalid JSON");
  });
}

// Keeps the decoding threads setting of the process around a test.
struct Threads {
  explicit Threads(int n) : was(DecodeThreads()) { SetDecodeThreads(n); }
  ~Threads() { SetDecodeThreads(was); }
  int was;
};

std::string BigList(int n, int badAt, const std::string& bad) {
  std::string s = R"({"count":)" + std::to_string(n) + R"(,"virtualmachine":[)";
  for (int i = 0; i < n; ++i) {
    if (i) s += i % 7 ? "," : " ,\n ";
    if (i % 997 == 5) {
      s += "null";
      continue;
    }
    s += R"({"id":"vm-)" + std::to_string(i) + R"(","name":"node \")" + std::to_string(i) +
         R"(\" \u00e9","cpunumber":)" + std::to_string(i % 16) +
         R"(,"details":{"a":"b"},"tags":[{"key":"k","value":"v"}],"nic":[{"id":"n-)" +
         std::to_string(i) + R"(","ipaddress":"10.0.0.1","mtu":1500,"secondaryip":[]}],)"
         R"("icon":{"n":[1,2.5]},"zz_padding":"................................................................................")";
    if (i == badAt) s += "," + bad;
    s += "}";
  }
  return s + "]}";
}

TEST(DecodeReader, LargeListsOnSeveralThreadsGiveTheSameRecords) {
  Threads t(4);
  const std::string text = BigList(4000, -1, "");
  ASSERT_GT(text.size(), std::size_t{1} << 20);
  const std::size_t before = detail::ParallelListsDecoded();
  EXPECT_EQ(fuzz::Disagreement(text, DescOf<ListVirtualMachinesResponse>()), "");
  EXPECT_GT(detail::ParallelListsDecoded(), before) << "the list was not read on several threads";
  ListVirtualMachinesResponse l;
  ASSERT_TRUE(Unmarshal(text, l));
  ASSERT_EQ(l.VirtualMachines.size(), 4000u);
  EXPECT_EQ(l.VirtualMachines[3999].Id, "vm-3999");
  EXPECT_EQ(l.VirtualMachines[5].Id, "");  // a null item stays an empty record
  EXPECT_EQ(l.VirtualMachines[2001].Nic.at(0).Id, "n-2001");

  // Several callers at once, each with its own threads.
  std::vector<std::string> dumps(3);
  {
    std::vector<std::jthread> callers;
    for (auto& out : dumps) {
      callers.emplace_back([&] {
        ListVirtualMachinesResponse r;
        if (Unmarshal(text, r)) fuzz::Dump(out, &r, DescOf<ListVirtualMachinesResponse>());
      });
    }
  }
  std::string one;
  fuzz::Dump(one, &l, DescOf<ListVirtualMachinesResponse>());
  for (const auto& d : dumps) EXPECT_EQ(d, one);
}

TEST(DecodeReader, LargeListsOnSeveralThreadsGiveTheFirstError) {
  Threads t(4);
  const int n = 4000;
  struct {
    const char* what;
    std::string bad;
    bool fails;
  } faults[] = {
      {"wrong kind", R"("cpunumber":"four")", true},
      {"two faults in one item", R"("memory":"x","cpuspeed":"y")", true},
      {"malformed literal", R"("haenable":tru)", true},
      {"bad escape", R"("name":"\q")", true},
      {"bad escape in an unknown member", R"("zz":"\q")", true},
      {"malformed literal in an unknown member", R"("zz":[tru])", true},
      {"not UTF-8", "\"zz\":\"\xc3\"", true},
      {"wrong kind in a NIC", R"("nic":[{"mtu":"big"}])", true},
      {"a value the reader leaves to the reference", R"("cpunumber":-0)", false},
  };
  for (const auto& f : faults) {
    for (int at : {0, n / 2, n - 1}) {
      const std::string text = BigList(n, at, f.bad);
      SCOPED_TRACE(std::string(f.what) + " in item " + std::to_string(at));
      EXPECT_EQ(fuzz::Disagreement(text, DescOf<ListVirtualMachinesResponse>()), "");
      ListVirtualMachinesResponse l;
      auto st = Unmarshal(text, l);
      EXPECT_EQ(st.has_value(), !f.fails);
    }
  }
  // Errors in two items: the first one in the text wins, as on one thread.
  std::string text = BigList(n, 10, R"("cpunumber":"first")");
  const std::string second = R"("id":"vm-3990")";
  text.replace(text.find(second), second.size(), second + R"(,"memory":"second")");
  ListVirtualMachinesResponse l1, l2;
  auto a = Unmarshal(text, l1);
  auto b = detail::DecodeRecordReference(text, &l2, DescOf<ListVirtualMachinesResponse>());
  ASSERT_FALSE(a);
  ASSERT_FALSE(b);
  EXPECT_EQ(a.error().Message(), b.error().Message());
  EXPECT_NE(a.error().Message().find("Cpunumber"), std::string::npos) << a.error().Message();
  EXPECT_EQ(a.error().Message().find("first"), std::string::npos) << "the error names data";
}

// The items are found by a scan of the text in pieces; texts dense with quotes, escapes,
// runs of backslashes and brackets and commas inside strings make the pieces' edges fall in
// every kind of place. Each list must be read on several threads and give the reference's
// records.
TEST(DecodeReader, LargeListsOnSeveralThreadsFindTheItemsWhereverThePiecesFall) {
  Threads t(4);
  const std::string tricky[] = {
      R"(a,b]}[{x)",              // structure inside a string
      R"(\\\"],\\[{\\\\\"}, )",   // runs of backslashes before quotes and brackets
      R"(\"\"\"\\\\\\\\],[)",     // long runs, even and odd
      R"(\u005b\u005d\u0022\\)",  // escaped brackets and quote
  };
  for (int shift = 0; shift < 4; ++shift) {
    std::string s;
    int i = 0;
    for (; s.size() < (std::size_t{3} << 19); ++i) {
      if (i) s += i % 3 ? "," : "\n,\t ";
      s += R"({"id":"vm-)" + std::to_string(i) + R"(","name":")";
      for (int k = 0; k < 1 + (i + shift) % 7; ++k) s += tricky[(i + k) % 4];
      s += R"(","details":{"k]":"v,{"},"tags":[{"key":"[","value":"\\"}],"zz":[")" +
           std::string(static_cast<std::size_t>((i * 7 + shift) % 13), 'x') +
           R"(",[],{}],"nic":[{"id":"n,)" + std::to_string(i) + R"("}]})";
    }
    s = R"({"count":)" + std::to_string(i) + R"(,"virtualmachine":[)" + s + "]}";
    SCOPED_TRACE("shift " + std::to_string(shift));
    const std::size_t before = detail::ParallelListsDecoded();
    EXPECT_EQ(fuzz::Disagreement(s, DescOf<ListVirtualMachinesResponse>()), "");
    EXPECT_GT(detail::ParallelListsDecoded(), before) << "the list was not read on several threads";
  }
}

// Faults in the list itself rather than in an item: the reference's first error, with every
// kernel of the list scanner this CPU runs.
TEST(DecodeReader, LargeListsOnSeveralThreadsGiveTheFirstErrorOfTheList) {
  Threads t(4);
  struct WidestScan {
    ~WidestScan() { detail::UseScanKernel(""); }
  } restore;
  for (std::string_view kernel : detail::ScanKernels()) {
    ASSERT_TRUE(detail::UseScanKernel(kernel));
    SCOPED_TRACE(std::string(kernel) + " scan");
    const std::string good = BigList(4000, -1, "");
    const std::size_t mid = good.find(R"(,{"id":"vm-2000")");
    ASSERT_NE(mid, std::string::npos);
    struct {
      const char* what;
      std::string text;
    } cases[] = {
        {"no comma between items", good.substr(0, mid) + good.substr(mid + 1)},
        {"a comma before the closing bracket", good.substr(0, good.size() - 2) + ",]}"},
        {"a brace closes the list", good.substr(0, good.size() - 2) + "}}"},
        {"no closing bracket", good.substr(0, good.size() - 2) + "}"},
        {"cut in the middle", good.substr(0, mid + 40)},
        {"a string left open at the end", good.substr(0, good.size() - 3) + R"(,"x":"]})"},
        {"a stray bracket between items", good.substr(0, mid) + "]" + good.substr(mid)},
        {"two commas between items", good.substr(0, mid) + "," + good.substr(mid)},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      EXPECT_EQ(fuzz::Disagreement(c.text, DescOf<ListVirtualMachinesResponse>()), "");
      ListVirtualMachinesResponse l;
      EXPECT_FALSE(Unmarshal(c.text, l));
    }
    const std::size_t before = detail::ParallelListsDecoded();
    EXPECT_EQ(fuzz::Disagreement(good, DescOf<ListVirtualMachinesResponse>()), "");
    EXPECT_GT(detail::ParallelListsDecoded(), before) << "the list was not read on several threads";
  }
}

// More callers at once than there are helper threads: each still gets its records, the lists
// without helpers read on their callers' own threads.
TEST(DecodeReader, ManyCallersShareTheHelperThreads) {
  Threads t(8);
  const std::string text = BigList(4000, -1, "");
  ListVirtualMachinesResponse one;
  ASSERT_TRUE(Unmarshal(text, one));
  std::string want;
  fuzz::Dump(want, &one, DescOf<ListVirtualMachinesResponse>());
  const unsigned n = std::max(8u, 2 * std::thread::hardware_concurrency());
  std::vector<std::string> dumps(n);
  {
    std::vector<std::jthread> callers;
    for (auto& out : dumps) {
      callers.emplace_back([&] {
        ListVirtualMachinesResponse r;
        if (Unmarshal(text, r)) fuzz::Dump(out, &r, DescOf<ListVirtualMachinesResponse>());
      });
    }
  }
  for (const auto& d : dumps) EXPECT_EQ(d, want);
}

// A child of fork has none of its parent's helper threads, and must still read a large list.
TEST(DecodeReader, LargeListsAreReadInAChildOfFork) {
  Threads t(4);
  const std::string text = BigList(4000, -1, "");
  ListVirtualMachinesResponse l;
  ASSERT_TRUE(Unmarshal(text, l));  // the parent's helpers exist now
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    alarm(60);  // a child that hangs fails instead
    ListVirtualMachinesResponse r;
    const bool ok = Unmarshal(text, r) && r.VirtualMachines.size() == 4000;
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

}  // namespace
}  // namespace ombrix
