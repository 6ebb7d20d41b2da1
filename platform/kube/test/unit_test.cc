// Pieces of the client layer that need no server.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "base/build_info.h"
#include "kube/cache.h"
#include "kube/config.h"
#include "kube/errors.h"
#include "kube/events.h"
#include "kube/json_view.h"
#include "kube/leaderelection.h"
#include "kube/objects.h"
#include "kube/patch.h"
#include "kube/ratelimit.h"
#include "kube/rest.h"
#include "kube/selector.h"

namespace kube {
namespace {

using namespace std::chrono_literals;

std::string TempDir() {
  char tmpl[] = "/tmp/kube-unit-XXXXXX";
  char* d = mkdtemp(tmpl);
  return d ? d : "/tmp";
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path) << text;
}

TEST(ApiErrors, ReplyDecoding) {
  struct Case {
    int code;
    std::string body;
    StatusReason reason;
    std::string message;
  } cases[] = {
      {404, R"({"kind":"Status","status":"Failure","reason":"NotFound","message":"services \"a\" not found","code":404})",
       StatusReason::kNotFound, "services \"a\" not found"},
      {409, R"({"kind":"Status","reason":"AlreadyExists","message":"x exists","code":409})",
       StatusReason::kAlreadyExists, "x exists"},
      {409, R"({"kind":"Status","reason":"Conflict","message":"changed","code":409})",
       StatusReason::kConflict, "changed"},
      {410, R"({"kind":"Status","reason":"Expired","message":"too old","code":410})",
       StatusReason::kExpired, "too old"},
      {422, "not json", StatusReason::kInvalid, "the server responded with the status code 422 (not json)"},
      {500, "", StatusReason::kInternalError, "the server responded with the status code 500"},
      {418, "", StatusReason::kUnknown, "the server responded with the status code 418"},
      // A kind that is no text, or a code out of range, leaves the reply a plain one.
      {404, R"({"kind":1})", StatusReason::kNotFound,
       R"(the server responded with the status code 404 ({"kind":1}))"},
      {500, R"({"kind":null,"message":"m"})", StatusReason::kInternalError,
       R"(the server responded with the status code 500 ({"kind":null,"message":"m"}))"},
      {409, R"({"kind":["Status"]})", StatusReason::kConflict,
       R"(the server responded with the status code 409 ({"kind":["Status"]}))"},
      {500, R"({"kind":"Status","message":"m","code":4294967700})", StatusReason::kInternalError,
       "m"},
  };
  for (const auto& c : cases) {
    auto e = ApiErrorFromReply(c.code, c.body);
    EXPECT_EQ(ReasonOf(e), c.reason) << c.body;
    EXPECT_EQ(StatusCodeOf(e), c.code);
    EXPECT_EQ(e.Message(), c.message);
    EXPECT_TRUE(IsApiError(e));
  }
  EXPECT_TRUE(IsGone(ApiErrorFromReply(410, R"({"kind":"Status","reason":"Expired","code":410})")));
  // The reason survives wrapping; a plain error has none.
  auto wrapped = base::Error::Wrap("patch", NewConflict("", "services", "a", "changed"));
  EXPECT_TRUE(IsConflict(wrapped));
  EXPECT_FALSE(IsNotFound(base::Error::New("boom")));
  EXPECT_EQ(NewNotFound("snapshot.storage.k8s.io", "volumesnapshot", "snap-1").Message(),
            "volumesnapshot.snapshot.storage.k8s.io \"snap-1\" not found");
  EXPECT_EQ(NewNotFound("", "service", "a\"b").Message(), "service \"a\\\"b\" not found");
}

TEST(Time, FormatAndParse) {
  auto t = ParseTime("2024-02-29T23:59:58.123456Z");
  ASSERT_TRUE(t);
  EXPECT_EQ(FormatMicroTime(*t), "2024-02-29T23:59:58.123456Z");
  EXPECT_EQ(FormatTime(*t), "2024-02-29T23:59:58Z");
  auto off = ParseTime("2024-03-01T01:59:58+02:00");
  ASSERT_TRUE(off);
  EXPECT_EQ(FormatTime(*off), "2024-02-29T23:59:58Z");
  for (const char* bad : {"", "2024-02-29", "2024-13-01T00:00:00Z", "2024-02-29T23:59:58",
                          "2024-02-29T23:59:58.Z", "2024-02-29T23:59:58Zjunk",
                          "2023-02-29T00:00:00Z", "2024-04-31T00:00:00Z", "1900-02-29T00:00:00Z"})
    EXPECT_FALSE(ParseTime(bad)) << bad;
  // Dates far from the epoch are read exactly or refused, never wrapped into another year.
  struct Case {
    const char* text;
    const char* formatted;  // empty: refused
  } cases[] = {
      {"2000-02-29T12:00:00Z", "2000-02-29T12:00:00Z"},
      {"1969-12-31T23:59:59Z", "1969-12-31T23:59:59Z"},
      {"1700-03-01T00:00:00Z", "1700-03-01T00:00:00Z"},
      {"2262-04-11T00:00:00Z", "2262-04-11T00:00:00Z"},
      {"2300-01-01T00:00:00Z", ""},
      {"9999-12-31T23:59:59Z", ""},
      {"1600-01-01T00:00:00Z", ""},
      {"0000-01-01T00:00:00Z", ""},
  };
  for (const auto& c : cases) {
    auto r = ParseTime(c.text);
    if (*c.formatted == 0) {
      ASSERT_FALSE(r) << c.text << " read as " << FormatTime(*r);
      EXPECT_NE(r.error().Message().find("out of the supported range"), std::string::npos);
    } else {
      ASSERT_TRUE(r) << c.text;
      EXPECT_EQ(FormatTime(*r), c.formatted);
    }
  }
}

TEST(Objects, UpdateKeepsUnknownMembers) {
  Json j = Json::parse(R"({
    "apiVersion": "v1", "kind": "Service",
    "metadata": {"name": "web", "namespace": "ns", "uid": "u1", "resourceVersion": "7",
                 "labels": {"app": "web"}, "managedFields": [{"manager": "x"}]},
    "spec": {"type": "LoadBalancer", "ports": [{"name": "http", "port": 80, "targetPort": "http",
             "protocol": "TCP", "nodePort": 30080, "future": 1}],
             "ipFamilies": ["IPv4"], "loadBalancerClass": "other"},
    "status": {"loadBalancer": {"ingress": [{"ip": "1.2.3.4", "ipMode": "VIP"}]}}
  })");
  Service s = Service::Decode(j);
  EXPECT_EQ(s.meta.name, "web");
  EXPECT_EQ(s.spec.type, "LoadBalancer");
  ASSERT_EQ(s.spec.ports.size(), 1u);
  EXPECT_EQ(s.spec.ports[0].nodePort, 30080);
  EXPECT_EQ(s.spec.ports[0].targetPort, "http");
  EXPECT_EQ(s.spec.loadBalancerClass, "other");
  ASSERT_EQ(s.loadBalancerIngress.size(), 1u);

  s.meta.annotations["a"] = "b";
  s.spec.loadBalancerClass.reset();
  s.loadBalancerIngress = {{"5.6.7.8", ""}};
  Json out = s.Encode();
  EXPECT_EQ(out["metadata"]["annotations"]["a"], "b");
  EXPECT_EQ(out["metadata"]["managedFields"][0]["manager"], "x");
  EXPECT_EQ(out["spec"]["ipFamilies"][0], "IPv4");
  EXPECT_EQ(out["spec"]["ports"][0]["future"], 1);
  EXPECT_FALSE(out["spec"].contains("loadBalancerClass"));
  EXPECT_EQ(out["status"]["loadBalancer"]["ingress"][0]["ip"], "5.6.7.8");
  // Round trip is stable.
  EXPECT_EQ(Service::Decode(out).Encode(), out);
}

TEST(Objects, DeepDocumentsAreRefusedBeforeDecoding) {
  auto nested = [](int depth, const std::string& inner = "") {
    return std::string(depth, '[') + inner + std::string(depth, ']');
  };
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {R"({"metadata":{"name":"a"},"spec":{"x":)" + nested(kMaxJsonDepth - 2) + "}}", true},
      {R"({"metadata":{"name":"a"},"spec":{"x":)" + nested(kMaxJsonDepth - 1) + "}}", false},
      {R"({"metadata":{"name":"a"},"spec":{"x":)" + nested(100000) + "}}", false},
      // At the limit with a value inside, and one deeper.
      {R"({"metadata":{"name":"a"},"spec":{"x":)" + nested(kMaxJsonDepth - 2, "1") + "}}", true},
      {R"({"metadata":{"name":"a"},"spec":{"x":)" + nested(kMaxJsonDepth - 1, "1") + "}}", false},
      // Brackets inside texts do not count.
      {R"({"metadata":{"name":")" + std::string(5000, '[') + R"(\"[["}})", true},
      {"not json", false},
  };
  EXPECT_TRUE(ParseJson(std::string_view()).is_discarded());  // an empty body, no storage
  for (const auto& c : cases) {
    Json j = ParseJson(c.text);
    EXPECT_EQ(!j.is_discarded(), c.ok) << c.text.substr(0, 60);
    if (c.ok) {
      EXPECT_TRUE(DecodeObject<Service>(j));
    }
  }
}

TEST(Objects, ParsedDocumentsEqualTheReferenceParsersValue) {
  // Same value, same member order, same number kinds; refused where the reference refuses.
  const std::string big(1 << 21, 'x');  // past the size the thread's parser keeps
  const std::vector<std::string> texts = {
      R"({"b":1,"a":[true,false,null],"c":{"d":"e"}})",
      R"({"k":1,"j":2,"k":3})",                                  // a repeated key
      R"([0,-0,5,-5,18446744073709551615,18446744073709551616,-9223372036854775808])",
      R"([1.0,-0.0,1e2,2.5e-3,1e400])",
      R"(["\u00e9\ud83d\ude00","\u0000","\ud800","\udc00x"])",  // escapes, lone surrogates
      R"({"a":"\u00e9"} x)", "[1,]", "{\"a\":}", "", "  ", "\"text\"", "17", "nul",
      "{\"a\":\"\xc3\x28\"}",                                     // not UTF-8
      "{\"name\":\"" + big + "\",\"n\":1}",
  };
  for (const auto& t : texts) {
    const Json want = Json::parse(t, nullptr, false);
    const Json got = ParseJson(t);
    ASSERT_EQ(got.is_discarded(), want.is_discarded()) << t.substr(0, 80);
    if (want.is_discarded()) continue;
    EXPECT_EQ(got.dump(), want.dump()) << t.substr(0, 80);
    std::function<void(const Json&, const Json&)> sameKinds = [&](const Json& a, const Json& b) {
      ASSERT_EQ(a.type(), b.type()) << t.substr(0, 80);
      if (a.is_structured())
        for (auto i = a.begin(), k = b.begin(); i != a.end(); ++i, ++k) sameKinds(*i, *k);
    };
    sameKinds(got, want);
  }
}

// The event writer reads name, namespace and count of the written Event: those as a full decode
// gives them, and where they are not plainly readable the full decode's answer and error. An
// error reply stays its error.
TEST(Objects, WrittenEventsReadAsFarAsTheWriterNeeds) {
  const char* bodies[] = {
      R"({"metadata":{"name":"e1","namespace":"ns","uid":"u"},"count":3,"reason":"R"})",
      R"({"metadata":{"name":"e1"}})",
      R"({"metadata":null,"count":null})",
      R"({"metadata":{"name":"e1"},"count":"3"})",
      R"({"metadata":{"name":7}})",
      R"({"metadata":"x"})",
      R"({"count":3000000000})",
      R"({"count":-3000000000})",
      R"({"count":2.0})",
      R"({"count":2.5})",
      R"({"metadata":{"name":"\u0065"},"count":1})",
      R"({"metadata":{"name":"a","name":"b"},"count":1,"count":2})",
      "not json",
      "",
      "[1]",
  };
  for (const char* body : bodies) {
    auto got = ClientEventSink::Written(Response{201, body, {}});
    auto want = ResourceClient<Event>::DecodeReply(Response{201, body, {}});
    ASSERT_EQ(got.has_value(), want.has_value()) << body;
    if (!want) {
      EXPECT_EQ(got.error().Message(), want.error().Message()) << body;
      continue;
    }
    EXPECT_EQ(got->meta.name, want->meta.name) << body;
    EXPECT_EQ(got->meta.namespace_, want->meta.namespace_) << body;
    EXPECT_EQ(got->count, want->count) << body;
  }
  // Members the writer does not read are not checked.
  auto unread = ClientEventSink::Written(Response{201, R"({"metadata":{"name":"e","labels":{"a":1}},"count":1})", {}});
  ASSERT_TRUE(unread) << unread.error().Message();
  EXPECT_EQ(unread->meta.name, "e");
  auto conflict = ApiErrorFromReply(409, R"({"kind":"Status","reason":"Conflict","message":"changed","code":409})");
  auto failed = ClientEventSink::Written(base::Result<Response>(base::Fail(conflict)));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(IsConflict(failed.error()));
  EXPECT_EQ(failed.error().Message(), conflict.Message());
}

// Claims and volumes read in place: Decode's record (its raw JSON aside) where the reader takes
// the text; it declines every text Decode refuses or the tree could read otherwise.
TEST(Objects, ClaimsAndVolumesReadInPlaceAsFromTheTree) {
  const std::string meta = R"("metadata":{"name":"data","namespace":"ns","uid":"u","resourceVersion":"7",
      "generation":2,"creationTimestamp":"2024-05-01T10:00:00Z","deletionTimestamp":"2024-05-02T10:00:00Z",
      "deletionGracePeriodSeconds":30,"labels":{"a":"b","c":"d"},"annotations":{"x":"y"},"finalizers":["f1","f2"],
      "ownerReferences":[{"apiVersion":"v1","kind":"K","name":"o","uid":"1","controller":true,"blockOwnerDeletion":false},
        {"name":"p"}],"managedFields":[{"manager":"m"}]})";
  struct Case {
    std::string text;
    bool fast;  // the reader must take it
  };
  const Case claims[] = {
      {"{" + meta + R"(,"spec":{"accessModes":["ReadWriteOnce"],"storageClassName":"gold","volumeMode":"Filesystem",
          "volumeName":"pv-0","resources":{"requests":{"storage":"1Gi"}},
          "dataSource":{"apiGroup":"snapshot.storage.k8s.io","kind":"VolumeSnapshot","name":"s"},
          "dataSourceRef":{"kind":"PersistentVolumeClaim","name":"c"}},
          "status":{"phase":"Bound","capacity":{"storage":"2Gi"}},"unknown":[1,{"x":-0}]})", true},
      {R"({"metadata":{"name":"a"},"spec":null,"status":null})", true},
      {R"({"metadata":{"name":"a","name":"b"},"spec":{"volumeName":7,"volumeName":"pv"}})", true},
      {R"({"metadata":{"generation":18446744073709551615}})", true},
      {R"({})", true},
      {R"({"spec":{"resources":{"requests":null},"dataSource":null}})", true},
      // Refused by Decode.
      {R"({"metadata":"x"})", false},
      {R"({"metadata":{"name":7}})", false},
      {R"({"metadata":{"labels":{"a":1}}})", false},
      {R"({"metadata":{"finalizers":["f",2]}})", false},
      {R"({"metadata":{"ownerReferences":[7]}})", false},
      {R"({"metadata":{"ownerReferences":[{"controller":"yes"}]}})", false},
      {R"({"metadata":{"generation":"1"}})", false},
      {R"({"metadata":{"generation":1.5}})", false},
      {R"({"spec":[]})", false},
      {R"({"spec":{"accessModes":"RWO"}})", false},
      {R"({"spec":{"resources":{"requests":[]}}})", false},
      {R"({"spec":{"dataSource":"s"}})", false},
      {R"({"status":{"capacity":{"storage":5}}})", false},
      // Read otherwise by the tree, or not for the reader.
      {R"({"metadata":{"generation":2.0}})", false},
      {R"({"metadata":{"generation":-0}})", false},
      {R"({"metadata":{"labels":{"a":"1","a":"2"}}})", false},
      {R"({"metadata":{"name":"\u00e9"}})", false},
      {R"([1])", false},
  };
  auto decodeInPlace = [](const std::string& text, auto decode) -> std::optional<decltype(decode(JsonElement{}))> {
    JsonElement root;
    if (!ReadDocument(text, &root)) return std::nullopt;
    try {
      return decode(root);
    } catch (const NotExact&) {
      return std::nullopt;
    }
  };
  for (const auto& c : claims) {
    auto got = decodeInPlace(c.text, [](JsonElement e) { return PersistentVolumeClaim::DecodeInPlace(e); });
    if (c.fast) {
      EXPECT_TRUE(got.has_value()) << c.text;
    }
    if (!got) continue;
    auto want = DecodeObject<PersistentVolumeClaim>(ParseJson(c.text));
    ASSERT_TRUE(want.has_value()) << c.text;
    EXPECT_EQ(got->meta, want->meta) << c.text;
    EXPECT_EQ(got->accessModes, want->accessModes) << c.text;
    EXPECT_EQ(got->storageClassName, want->storageClassName) << c.text;
    EXPECT_EQ(got->volumeMode, want->volumeMode) << c.text;
    EXPECT_EQ(got->volumeName, want->volumeName) << c.text;
    EXPECT_EQ(got->requestedStorage, want->requestedStorage) << c.text;
    EXPECT_EQ(got->dataSource, want->dataSource) << c.text;
    EXPECT_EQ(got->dataSourceRef, want->dataSourceRef) << c.text;
    EXPECT_EQ(got->phase, want->phase) << c.text;
    EXPECT_EQ(got->capacityStorage, want->capacityStorage) << c.text;
  }
  const Case volumes[] = {
      {"{" + meta + R"(,"spec":{"capacity":{"storage":"1Gi"},"csi":{"driver":"d","volumeHandle":"h","fsType":"ext4",
          "volumeAttributes":{"k":"v"}},"claimRef":{"kind":"PersistentVolumeClaim","namespace":"ns","name":"data",
          "uid":"u","apiVersion":"v1","resourceVersion":"3","fieldPath":"f"},"persistentVolumeReclaimPolicy":"Delete",
          "storageClassName":"gold","volumeMode":"Block","nodeAffinity":{"required":{}}},"status":{"phase":"Bound"}})", true},
      {R"({"metadata":{"name":"pv"},"spec":{"csi":null,"claimRef":null}})", true},
      {R"({"spec":{"csi":{}}})", true},
      {R"({"spec":{"csi":"x"}})", false},
      {R"({"spec":{"csi":{"volumeAttributes":{"k":1}}}})", false},
      {R"({"spec":{"claimRef":{"name":1}}})", false},
      {R"({"spec":{"claimRef":[]}})", false},
      {R"({"spec":{"capacity":"1Gi"}})", false},
      {R"({"status":{"phase":1}})", false},
  };
  for (const auto& c : volumes) {
    auto got = decodeInPlace(c.text, [](JsonElement e) { return PersistentVolume::DecodeInPlace(e); });
    if (c.fast) {
      EXPECT_TRUE(got.has_value()) << c.text;
    }
    if (!got) continue;
    auto want = DecodeObject<PersistentVolume>(ParseJson(c.text));
    ASSERT_TRUE(want.has_value()) << c.text;
    EXPECT_EQ(got->meta, want->meta) << c.text;
    EXPECT_EQ(got->capacityStorage, want->capacityStorage) << c.text;
    EXPECT_EQ(got->csi, want->csi) << c.text;
    EXPECT_EQ(got->claimRef, want->claimRef) << c.text;
    EXPECT_EQ(got->reclaimPolicy, want->reclaimPolicy) << c.text;
    EXPECT_EQ(got->storageClassName, want->storageClassName) << c.text;
    EXPECT_EQ(got->volumeMode, want->volumeMode) << c.text;
    EXPECT_EQ(got->phase, want->phase) << c.text;
  }
}

// An Event's text written straight is the tree's, byte for byte; where the tree must decide
// (members of its own, a text that is not UTF-8) none is written.
TEST(Objects, EventTextIsTheTreesText) {
  Event full;
  full.meta.name = "snap-1.18f5a7588541df9e";
  full.meta.generateName = "g";
  full.meta.namespace_ = "ns";
  full.meta.uid = "u";
  full.meta.resourceVersion = "9";
  full.meta.generation = 4;
  full.meta.creationTimestamp = "2024-05-01T10:00:00Z";
  full.meta.deletionTimestamp = "";
  full.meta.deletionGracePeriodSeconds = 0;
  full.meta.labels = {{"a", "b"}, {"c\"", "d\n"}};
  full.meta.annotations = {{"x", "y"}};
  full.meta.finalizers = {"f1", "f2"};
  full.meta.ownerReferences = {{"v1", "K", "o", "1", true, false}, {"", "", "", "", std::nullopt, true}};
  full.involvedObject = {"VolumeSnapshot", "ns", "snap-1", "uid", "snapshot.storage.k8s.io/v1", "37", "spec"};
  full.reason = "SnapshotContentCreationFailed";
  full.message = "quote \" backslash \\ controls \b\t\n\f\r\x01\x1f del \x7f text \xc3\xa9";
  full.type = kEventTypeWarning;
  full.count = -3;
  full.firstTimestamp = "2024-05-01T10:00:00Z";
  full.lastTimestamp = "";
  full.source = {"tarnwick", "host"};
  Event empty;
  Event plain;
  plain.meta.name = "e";
  plain.meta.namespace_ = "default";
  plain.involvedObject.name = "o";
  plain.message = "m";
  plain.count = 1;
  plain.source.component = "tarnwick";
  Event nullRaw = plain;
  nullRaw.raw = nullptr;
  for (const Event* ev : {&full, &empty, &plain, &nullRaw}) {
    auto text = ev->EncodeText();
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, ev->Encode().dump());
  }
  Event own = plain;
  own.raw = Json{{"series", {{"count", 2}}}};
  EXPECT_FALSE(own.EncodeText().has_value());
  Event notUtf8 = plain;
  notUtf8.message = "\xff";
  EXPECT_FALSE(notUtf8.EncodeText().has_value());
  notUtf8.message = "m";
  notUtf8.meta.labels = {{"\xc3", "v"}};
  EXPECT_FALSE(notUtf8.EncodeText().has_value());
}

TEST(Objects, MalformedMembersAreErrors) {
  struct Case {
    const char* json;
    const char* what;
  } cases[] = {
      {R"({"metadata": "x"})", "metadata"},
      {R"({"metadata": {"labels": {"a": 1}}})", "\"a\""},
      {R"({"spec": {"ports": [{"port": "80"}]}})", "port"},
      {R"({"spec": {"ports": {"port": 80}}})", "ports"},
      {R"({"status": {"loadBalancer": {"ingress": [3]}}})", "ingress"},
  };
  for (const auto& c : cases) {
    auto r = DecodeObject<Service>(Json::parse(c.json));
    ASSERT_FALSE(r) << c.json;
    EXPECT_NE(r.error().Message().find(c.what), std::string::npos) << r.error().Message();
  }
  EXPECT_FALSE(DecodeObject<Pod>(Json::array()));
}

TEST(Objects, KindsDecodeTheFieldsTheProgramsRead) {
  auto pod = Pod::Decode(Json::parse(R"({"metadata":{"name":"p","namespace":"kube-system"},
      "spec":{"nodeName":"node-1"},"status":{"phase":"Running"}})"));
  EXPECT_EQ(pod.nodeName, "node-1");
  EXPECT_EQ(pod.phase, "Running");
  auto pvc = PersistentVolumeClaim::Decode(Json::parse(R"({"metadata":{"name":"c"},
      "spec":{"storageClassName":"","volumeName":"pv1","resources":{"requests":{"storage":"1Gi"}},
              "dataSource":{"apiGroup":"snapshot.storage.k8s.io","kind":"VolumeSnapshot","name":"s"}},
      "status":{"phase":"Bound"}})"));
  EXPECT_EQ(pvc.storageClassName, std::optional<std::string>(""));
  EXPECT_EQ(pvc.requestedStorage, "1Gi");
  ASSERT_TRUE(pvc.dataSource);
  EXPECT_EQ(pvc.dataSource->name, "s");
  auto pv = PersistentVolume::Decode(Json::parse(R"({"metadata":{"name":"pv1"},
      "spec":{"csi":{"driver":"d","volumeHandle":"h"},"claimRef":{"namespace":"ns","name":"c","uid":"u"}}})"));
  ASSERT_TRUE(pv.csi);
  EXPECT_EQ(pv.csi->volumeHandle, "h");
  EXPECT_EQ(pv.claimRef->uid, "u");
  auto lease = Lease::Decode(Json::parse(R"({"metadata":{"name":"l"},"spec":{"holderIdentity":"a","leaseDurationSeconds":15}})"));
  EXPECT_EQ(lease.holderIdentity, "a");
  EXPECT_EQ(lease.Encode()["apiVersion"], "coordination.k8s.io/v1");
  auto node = Node::Decode(Json::parse(R"({"metadata":{"name":"n"},"spec":{"providerID":"x://1"},
      "status":{"addresses":[{"type":"InternalIP","address":"10.0.0.1"}]}})"));
  EXPECT_EQ(node.addresses[0].address, "10.0.0.1");
  EXPECT_EQ(GetReference(pod).kind, "Pod");
  EXPECT_EQ(GetReference(lease).apiVersion, "coordination.k8s.io/v1");
}

TEST(Kubeconfig, YamlAndJson) {
  std::string dir = TempDir();
  WriteFile(dir + "/token", "file-token\n");
  WriteFile(dir + "/ca.crt", "-----BEGIN CERTIFICATE-----\n");
  const std::string yaml = R"(apiVersion: v1
kind: Config
# a comment
current-context: dev
clusters:
- cluster:
    server: https://10.0.0.1:6443
    certificate-authority: ca.crt
  name: c1
- name: c2
  cluster:
    server: "http://127.0.0.1:8080"
    insecure-skip-tls-verify: true
contexts:
  - name: dev
    context:
      cluster: c1
      user: u1
      namespace: team-a
  - name: test
    context: {cluster: c2, user: u2}
users:
- name: u1
  user:
    tokenFile: token
- name: u2
  user:
    token: 'it''s-secret'
    client-certificate-data: Y2VydA==
    client-key-data: a2V5
)";
  auto dev = ParseKubeconfig(yaml, dir);
  ASSERT_TRUE(dev) << dev.error().Message();
  EXPECT_EQ(dev->host, "https://10.0.0.1:6443");
  EXPECT_EQ(dev->tls.ca_file, dir + "/ca.crt");
  EXPECT_EQ(dev->bearer_token_file, dir + "/token");
  EXPECT_EQ(dev->namespace_, "team-a");
  auto test = ParseKubeconfig(yaml, dir, "test");
  ASSERT_TRUE(test) << test.error().Message();
  EXPECT_EQ(test->host, "http://127.0.0.1:8080");
  EXPECT_TRUE(test->tls.insecure);
  EXPECT_EQ(test->bearer_token, "it's-secret");
  EXPECT_EQ(test->tls.cert_data, "cert");
  EXPECT_EQ(test->tls.key_data, "key");

  auto json = ParseKubeconfig(R"({"current-context":"x","contexts":[{"name":"x","context":{"cluster":"c"}}],
      "clusters":[{"name":"c","cluster":{"server":"https://h"}}]})", "");
  ASSERT_TRUE(json) << json.error().Message();
  EXPECT_EQ(json->host, "https://h");

  struct Bad {
    std::string text;
    std::string context;
    std::string what;
  } bad[] = {
      {"clusters: []\n", "", "no current context"},
      {yaml, "nope", "context was not found"},
      {"current-context: a\ncontexts:\n- name: a\n  context:\n    cluster: missing\n", "", "missing"},
      {"current-context: a\n  bad: indent\n", "", "indentation"},
      {"current-context: a\ncontexts:\n- name: a\n  context: {cluster: c}\nclusters:\n- name: c\n  cluster:\n    server: https://h\n    certificate-authority-data: '!!'\n", "", "base64"},
      // Nesting far past any real file is refused, not recursed into until the stack ends.
      {"current-context: " + std::string(50000, '[') + "\n", "", "nesting deeper"},
      {"current-context: " + std::string(50000, '{') + "\n", "", "nesting deeper"},
      {[] {
         std::string s;
         for (int i = 0; i < 50000; ++i) s += "- ";
         return s + "x\n";
       }(),
       "", "nesting deeper"},
  };
  for (const auto& b : bad) {
    auto r = ParseKubeconfig(b.text, dir, b.context);
    ASSERT_FALSE(r) << b.text;
    EXPECT_NE(r.error().Message().find(b.what), std::string::npos) << r.error().Message();
  }
  EXPECT_FALSE(LoadKubeconfig(dir + "/missing"));
}

TEST(InCluster, FromEnvironmentAndFiles) {
  std::string dir = TempDir();
  WriteFile(dir + "/token", "sa-token\n");
  WriteFile(dir + "/namespace", "ns1\n");
  std::map<std::string, std::string> env = {{"KUBERNETES_SERVICE_HOST", "fd00::1"},
                                            {"KUBERNETES_SERVICE_PORT", "443"}};
  auto get = [&](const char* k) -> std::optional<std::string> {
    auto it = env.find(k);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  auto c = InClusterConfigFrom(get, dir);
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->host, "https://[fd00::1]:443");
  EXPECT_EQ(c->bearer_token, "sa-token");
  EXPECT_EQ(c->bearer_token_file, dir + "/token");
  EXPECT_EQ(c->namespace_, "ns1");
  env.erase("KUBERNETES_SERVICE_PORT");
  auto missing = InClusterConfigFrom(get, dir);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(),
            "unable to load in-cluster configuration, KUBERNETES_SERVICE_HOST and "
            "KUBERNETES_SERVICE_PORT must be defined");
}

TEST(Config, UserAgentCarriesTheReleaseVersionAndCommit) {
  const std::string ua = DefaultUserAgent();
  EXPECT_EQ(ua, base::build::UserAgent(program_invocation_short_name));
  EXPECT_EQ(ua.rfind(std::string(program_invocation_short_name) + "/" + base::build::kVersion + " (linux/", 0), 0u) << ua;
  RestConfig c;
  EXPECT_EQ(AddUserAgent(c, "service-controller").user_agent, ua + "/service-controller");
}

TEST(Config, MissingConfigurationNamesTheKubeconfig) {
  // Outside a cluster without a kubeconfig, and with one that is not there.
  if (std::getenv("KUBERNETES_SERVICE_HOST")) GTEST_SKIP() << "runs inside a cluster";
  auto none = BuildConfigFromFlags("");
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().Message().find("outside a cluster, name a kubeconfig file with --kubeconfig"),
            std::string::npos) << none.error().Message();
  auto gone = BuildConfigFromFlags("/nonexistent/kubeconfig");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Message(), "kubeconfig: stat /nonexistent/kubeconfig: no such file or directory");
}

TEST(RateLimits, LimiterForConfig) {
  struct Case {
    float qps;
    int burst;
    bool ok;
    bool limiter;
  } cases[] = {
      {5, 0, false, false}, {5, -1, false, false}, {0, 0, true, true},
      {5, 10, true, true},  {-1, 0, true, false},  {std::nanf(""), 0, true, false},
  };
  for (const auto& c : cases) {
    RestConfig cfg;
    cfg.qps = c.qps;
    cfg.burst = c.burst;
    auto l = RateLimiterFor(cfg);
    ASSERT_EQ(static_cast<bool>(l), c.ok) << c.qps << "/" << c.burst;
    if (!l) {
      EXPECT_EQ(l.error().Message(),
                "burst is required to be greater than 0 when RateLimiter is not set and QPS is "
                "set to greater than 0");
      continue;
    }
    EXPECT_EQ(*l != nullptr, c.limiter);
  }
  RestConfig given;
  given.qps = 5;
  given.burst = 0;
  given.rate_limiter = std::make_shared<TokenBucket>(1, 1);
  auto l = RateLimiterFor(given);
  ASSERT_TRUE(l);
  EXPECT_EQ(*l, given.rate_limiter);
}

TEST(RateLimits, TokenBucketRefills) {
  auto clock = std::make_shared<FakeClock>();
  TokenBucket b(2, 3, clock);
  EXPECT_TRUE(b.TryAccept());
  EXPECT_TRUE(b.TryAccept());
  EXPECT_TRUE(b.TryAccept());
  EXPECT_FALSE(b.TryAccept());
  clock->Step(500ms);  // one token at 2 per second
  EXPECT_TRUE(b.TryAccept());
  EXPECT_FALSE(b.TryAccept());
  clock->Step(10s);  // capped at the burst
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(b.TryAccept());
  EXPECT_FALSE(b.TryAccept());
  // Wait fails without a token once the context ends.
  auto [ctx, cancel] = base::Context::Background().WithCancel();
  cancel();
  EXPECT_FALSE(b.Wait(ctx));
}

TEST(RateLimits, ExponentialBackoffSequenceAndCap) {
  ItemExponentialFailureRateLimiter l(1s, 300s);
  std::vector<long> got;
  for (int i = 0; i < 12; ++i)
    got.push_back(std::chrono::duration_cast<std::chrono::seconds>(l.When("k")).count());
  EXPECT_EQ(got, (std::vector<long>{1, 2, 4, 8, 16, 32, 64, 128, 256, 300, 300, 300}));
  EXPECT_EQ(l.NumRequeues("k"), 12);
  EXPECT_EQ(l.When("other"), Clock::Duration(1s));  // per key
  l.Forget("k");
  EXPECT_EQ(l.NumRequeues("k"), 0);
  EXPECT_EQ(l.When("k"), Clock::Duration(1s));
  // Far past the point where base * 2^n overflows: still the cap.
  ItemExponentialFailureRateLimiter big(Clock::Duration::max() / 4, Clock::Duration::max());
  for (int i = 0; i < 200; ++i) EXPECT_GT(big.When("x").count(), 0);
  ItemExponentialFailureRateLimiter huge_cap(1ns, Clock::Duration::max());
  Clock::Duration last{};
  for (int i = 0; i < 100; ++i) last = huge_cap.When("x");
  EXPECT_EQ(last, Clock::Duration::max());
}

TEST(Selectors, ParseAndMatch) {
  std::map<std::string, std::string> labels = {{"app", "web"}, {"tier", "front"}};
  struct Case {
    const char* text;
    bool matches;
  } cases[] = {
      {"", true},
      {"app=web", true},
      {"app==web,tier=front", true},
      {"app!=web", false},
      {"app", true},
      {"!app", false},
      {"!missing", true},
      {"tier in (back, front)", true},
      {"tier notin (front)", false},
      {"app=db", false},
  };
  for (const auto& c : cases) {
    auto s = LabelSelector::Parse(c.text);
    ASSERT_TRUE(s) << c.text;
    EXPECT_EQ(s->Matches(labels), c.matches) << c.text;
  }
  for (const char* bad : {"a=b,", "=b", "a in b)", "a in (b", "a b"})
    EXPECT_FALSE(LabelSelector::Parse(bad)) << bad;
  EXPECT_TRUE(LabelSelector::FromSet({{"app", "web"}}).Matches(labels));
}

TEST(WatchStream, SplitsDocumentsAcrossChunks) {
  struct Case {
    std::vector<std::string> chunks;
    std::vector<std::string> docs;
    int garbage;
  } cases[] = {
      {{"{\"a\":1}\n{\"b\":2}\n"}, {"{\"a\":1}", "{\"b\":2}"}, 0},
      {{"{\"a\":", "\"x}\\\"\"}", "{\"b\":[1,{}]}"}, {"{\"a\":\"x}\\\"\"}", "{\"b\":[1,{}]}"}, 0},
      {{"<html>oops</html>\n", "{\"c\":3}"}, {"{\"c\":3}"}, 1},
      {{"{\"a\":1}{\"trunc"}, {"{\"a\":1}"}, 0},
      // A rest kept from one chunk, finished by the next together with more documents.
      {{"{\"a\":1}{\"b\"", ":2}\n{\"c\":3}", "\n"}, {"{\"a\":1}", "{\"b\":2}", "{\"c\":3}"}, 0},
      {{"junk wit", "hout a newline yet\n{\"d\":[\"]\"]}"}, {"{\"d\":[\"]\"]}"}, 1},
  };
  for (const auto& c : cases) {
    JsonStreamSplitter s;
    std::vector<std::string> docs;
    int garbage = 0;
    for (const auto& chunk : c.chunks) {
      ASSERT_TRUE(s.Feed(chunk, [&](std::string_view d) { docs.emplace_back(d); },
                         [&](std::string_view) { ++garbage; }));
    }
    EXPECT_EQ(docs, c.docs);
    EXPECT_EQ(garbage, c.garbage);
  }
  JsonStreamSplitter small(16);
  EXPECT_FALSE(small.Feed("{\"a\":\"0123456789abcdef\"", [](std::string_view) {}, [](std::string_view) {}));
  // After the refusal the splitter starts afresh.
  std::vector<std::string> after;
  ASSERT_TRUE(small.Feed("{\"e\":5}", [&](std::string_view d) { after.emplace_back(d); }, [](std::string_view) {}));
  EXPECT_EQ(after, std::vector<std::string>{"{\"e\":5}"});
  EXPECT_EQ(small.Pending(), 0u);
}

TEST(Patches, MergeAndJsonPatches) {
  Json a = Json::parse(R"({"metadata":{"labels":{"a":"1","b":"2"},"name":"x"},"spec":{"n":1}})");
  Json b = Json::parse(R"({"metadata":{"labels":{"a":"1","c":"3"},"name":"x"},"spec":{"n":2}})");
  Json mp = CreateMergePatch(a, b);
  EXPECT_EQ(mp, Json::parse(R"({"metadata":{"labels":{"b":null,"c":"3"}},"spec":{"n":2}})"));
  EXPECT_EQ(ApplyMergePatch(a, mp), b);
  Json jp = CreateJsonPatch(a, b);
  auto applied = ApplyJsonPatch(a, jp);
  ASSERT_TRUE(applied);
  EXPECT_EQ(*applied, b);
  EXPECT_FALSE(ApplyJsonPatch(a, Json::parse(R"([{"op":"remove","path":"/nope"}])")));
  EXPECT_EQ(EncodeJsonPatch({{"add", "/metadata/finalizers/-", Json("f"), ""}, {"remove", "/a", std::nullopt, ""}}),
            R"([{"op":"add","path":"/metadata/finalizers/-","value":"f"},{"op":"remove","path":"/a"}])");
  EXPECT_EQ(EscapeJsonPointer("a/b~c"), "a~1b~0c");
}

TEST(Cache, IndexerAndListers) {
  Indexers<Service> idx;
  idx[kNamespaceIndex] = MetaNamespaceIndexFunc<Service>;
  auto store = std::make_shared<Indexer<Service>>(idx);
  auto mk = [](std::string ns, std::string name, std::map<std::string, std::string> labels) {
    Service s;
    s.meta.namespace_ = std::move(ns);
    s.meta.name = std::move(name);
    s.meta.labels = std::move(labels);
    return std::make_shared<const Service>(s);
  };
  store->Add(mk("a", "s1", {{"app", "x"}}));
  store->Add(mk("a", "s2", {}));
  store->Add(mk("b", "s1", {{"app", "x"}}));
  store->Update(mk("b", "s1", {{"app", "y"}}));
  EXPECT_EQ(store->Size(), 3u);
  EXPECT_EQ(store->ByIndex(kNamespaceIndex, "a")->size(), 2u);
  EXPECT_FALSE(store->ByIndex("nope", "a"));
  Lister<Service> lister(store);
  EXPECT_EQ(lister.List()->size(), 3u);
  EXPECT_EQ(lister.List(*LabelSelector::Parse("app=x"))->size(), 1u);
  EXPECT_EQ(lister.Namespace("a").List()->size(), 2u);
  EXPECT_EQ(lister.Namespace("").List()->size(), 3u);
  auto got = lister.Namespace("b").Get("s1");
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)->meta.labels.at("app"), "y");
  auto miss = lister.Namespace("a").Get("nope");
  ASSERT_FALSE(miss);
  EXPECT_TRUE(IsNotFound(miss.error()));
  EXPECT_EQ(miss.error().Message(), "service \"nope\" not found");
  EXPECT_FALSE(lister.Namespace("").Get("s1"));  // looks up "/s1"
  store->Delete(*mk("a", "s1", {}));
  EXPECT_EQ(store->ByIndex(kNamespaceIndex, "a")->size(), 1u);
  // A custom index added later covers existing objects.
  ASSERT_TRUE(store->AddIndexers({{"app", [](const Service& s) {
                                     auto it = s.meta.labels.find("app");
                                     return it == s.meta.labels.end() ? std::vector<std::string>{}
                                                                      : std::vector<std::string>{it->second};
                                   }}}));
  EXPECT_EQ(store->ByIndex("app", "y")->size(), 1u);
  EXPECT_FALSE(store->AddIndexers({{"app", MetaNamespaceIndexFunc<Service>}}));
  // Updates move a key between index values, or leave it where its values stay.
  store->Update(mk("b", "s1", {{"app", "z"}}));
  EXPECT_TRUE(store->ByIndex("app", "y")->empty());
  EXPECT_EQ(*store->IndexKeys("app", "z"), std::vector<std::string>{"b/s1"});
  store->Update(mk("b", "s1", {{"app", "z"}, {"tier", "t"}}));
  EXPECT_EQ(*store->IndexKeys("app", "z"), std::vector<std::string>{"b/s1"});
  EXPECT_EQ(store->ByIndex(kNamespaceIndex, "b")->front()->meta.labels.size(), 2u);
  store->Update(mk("b", "s1", {}));
  EXPECT_TRUE(store->IndexKeys("app", "z")->empty());
  EXPECT_EQ(store->ByIndex(kNamespaceIndex, "b")->size(), 1u);
}

TEST(Cache, IndexLookupsKeepKeyOrderAndStopAtTheLimit) {
  Indexers<Service> idx;
  idx[kNamespaceIndex] = MetaNamespaceIndexFunc<Service>;
  Indexer<Service> store(idx);
  for (std::string name : {"s3", "s1", "s4", "s2"}) {
    Service s;
    s.meta.namespace_ = "a";
    s.meta.name = name;
    store.Add(std::make_shared<const Service>(s));
  }
  auto names = [](const std::vector<Shared<Service>>& v) {
    std::vector<std::string> out;
    for (const auto& s : v) out.push_back(s->meta.name);
    return out;
  };
  using Names = std::vector<std::string>;
  EXPECT_EQ(names(*store.ByIndex(kNamespaceIndex, "a")), (Names{"s1", "s2", "s3", "s4"}));
  EXPECT_EQ(names(*store.ByIndex(kNamespaceIndex, "a", 2)), (Names{"s1", "s2"}));
  EXPECT_EQ(names(*store.ByIndex(kNamespaceIndex, "a", 9)), (Names{"s1", "s2", "s3", "s4"}));
  EXPECT_TRUE(store.ByIndex(kNamespaceIndex, "a", 0)->empty());
  EXPECT_TRUE(store.ByIndex(kNamespaceIndex, "b", 1)->empty());
  EXPECT_FALSE(store.ByIndex("nope", "a", 1));
}

TEST(LeaderElection, SettingsValidation) {
  auto lock = std::make_shared<LeaseLock>(nullptr, "ns", "l", "me");
  LeaderCallbacks cb{[](const base::Context&) {}, [] {}, nullptr};
  struct Case {
    Clock::Duration lease, renew, retry;
    std::string error;
  } cases[] = {
      {15s, 10s, 5s, ""},
      {10s, 10s, 2s, "leaseDuration must be greater than renewDeadline"},
      {15s, 6s, 5s, "renewDeadline must be greater than retryPeriod*JitterFactor"},
      {15s, 10s, 0s, "retryPeriod must be greater than zero"},
      {-1s, -2s, -3s, "leaseDuration must be greater than zero"},
      {15s, 10s, -1s, "retryPeriod must be greater than zero"},
  };
  for (const auto& c : cases) {
    LeaderElectionConfig cfg{lock, c.lease, c.renew, c.retry, cb};
    auto le = LeaderElector::New(cfg);
    if (c.error.empty()) {
      EXPECT_TRUE(le) << le.error().Message();
    } else {
      ASSERT_FALSE(le);
      EXPECT_EQ(le.error().Message(), c.error);
    }
  }
  LeaderElectionConfig no_id{std::make_shared<LeaseLock>(nullptr, "ns", "l", ""), 15s, 10s, 2s, cb};
  EXPECT_EQ(LeaderElector::New(no_id).error().Message(), "Lock identity is empty");
}

}  // namespace
}  // namespace kube
