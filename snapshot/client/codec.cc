#include "snapshot/client/codec.h"

#include <fmt/format.h>

#include "kube/meta.h"

namespace tarnwick::v1 {

using meta::DecodeError;
using meta::Member;
using meta::ObjectMember;
using meta::GetOptBool;
using meta::OptInt64;
using meta::GetOptString;

namespace {

void PutTypeMeta(Json& j, const TypeMeta& t) {
  if (!t.kind.empty()) j["kind"] = t.kind;
  if (!t.apiVersion.empty()) j["apiVersion"] = t.apiVersion;
}

TypeMeta GetTypeMeta(const Json& j) {
  return TypeMeta{meta::GetString(j, "kind"), meta::GetString(j, "apiVersion")};
}

template <class T>
void PutOpt(Json& j, const char* key, const std::optional<T>& v) {
  if (v) j[key] = *v;
}

Json EncodeError(const VolumeSnapshotError& e) {
  Json j = Json::object();
  if (e.time) j["time"] = meta::EncodeTime(*e.time);
  PutOpt(j, "message", e.message);
  return j;
}

std::optional<VolumeSnapshotError> DecodeError_(const Json& j, const char* key) {
  const Json* m = Member(j, key);
  if (m == nullptr) return std::nullopt;
  if (!m->is_object()) throw DecodeError(fmt::format("{}: expected an object", key));
  VolumeSnapshotError e;
  e.time = meta::DecodeOptionalTime(*m, "time");
  e.message = GetOptString(*m, "message");
  return e;
}

const Json& Root(const Json& j) {
  if (!j.is_object()) throw DecodeError("expected a JSON object");
  return j;
}

VolumeSnapshotStatus DecodeSnapshotStatus(const Json& s) {
  VolumeSnapshotStatus st;
  st.boundVolumeSnapshotContentName = GetOptString(s, "boundVolumeSnapshotContentName");
  st.creationTime = meta::DecodeOptionalTime(s, "creationTime");
  st.readyToUse = GetOptBool(s, "readyToUse");
  if (const Json* q = Member(s, "restoreSize")) {
    std::string text;
    if (q->is_string()) {
      text = q->get<std::string>();
    } else if (q->is_number()) {
      text = q->dump();
    } else {
      throw DecodeError("restoreSize: expected a quantity");
    }
    auto parsed = meta::Quantity::Parse(text);
    if (!parsed) throw DecodeError(fmt::format("restoreSize: {}", parsed.error().Message()));
    st.restoreSize = *parsed;
  }
  st.error = DecodeError_(s, "error");
  st.volumeGroupSnapshotName = GetOptString(s, "volumeGroupSnapshotName");
  return st;
}

VolumeSnapshot DecodeSnapshotOrThrow(const Json& in) {
  const Json& j = Root(in);
  VolumeSnapshot s;
  s.typeMeta = GetTypeMeta(j);
  s.metadata = meta::DecodeObjectMeta(ObjectMember(j, "metadata"));
  const Json& spec = ObjectMember(j, "spec");
  const Json& src = ObjectMember(spec, "source");
  s.spec.source.persistentVolumeClaimName = GetOptString(src, "persistentVolumeClaimName");
  s.spec.source.volumeSnapshotContentName = GetOptString(src, "volumeSnapshotContentName");
  s.spec.volumeSnapshotClassName = GetOptString(spec, "volumeSnapshotClassName");
  if (Member(j, "status") != nullptr) s.status = DecodeSnapshotStatus(ObjectMember(j, "status"));
  return s;
}

VolumeSnapshotContent DecodeContentOrThrow(const Json& in) {
  const Json& j = Root(in);
  VolumeSnapshotContent c;
  c.typeMeta = GetTypeMeta(j);
  c.metadata = meta::DecodeObjectMeta(ObjectMember(j, "metadata"));
  const Json& spec = ObjectMember(j, "spec");
  c.spec.volumeSnapshotRef = meta::DecodeObjectReference(ObjectMember(spec, "volumeSnapshotRef"));
  c.spec.deletionPolicy = meta::GetString(spec, "deletionPolicy");
  c.spec.driver = meta::GetString(spec, "driver");
  c.spec.volumeSnapshotClassName = GetOptString(spec, "volumeSnapshotClassName");
  const Json& src = ObjectMember(spec, "source");
  c.spec.source.volumeHandle = GetOptString(src, "volumeHandle");
  c.spec.source.snapshotHandle = GetOptString(src, "snapshotHandle");
  c.spec.sourceVolumeMode = GetOptString(spec, "sourceVolumeMode");
  if (Member(j, "status") != nullptr) {
    const Json& s = ObjectMember(j, "status");
    VolumeSnapshotContentStatus st;
    st.snapshotHandle = GetOptString(s, "snapshotHandle");
    st.creationTime = OptInt64(s, "creationTime");
    st.restoreSize = OptInt64(s, "restoreSize");
    st.readyToUse = GetOptBool(s, "readyToUse");
    st.error = DecodeError_(s, "error");
    st.volumeGroupSnapshotContentName = GetOptString(s, "volumeGroupSnapshotContentName");
    c.status = st;
  }
  return c;
}

VolumeSnapshotClass DecodeClassOrThrow(const Json& in) {
  const Json& j = Root(in);
  VolumeSnapshotClass c;
  c.typeMeta = GetTypeMeta(j);
  c.metadata = meta::DecodeObjectMeta(ObjectMember(j, "metadata"));
  c.driver = meta::GetString(j, "driver");
  if (const Json* p = Member(j, "parameters")) {
    if (!p->is_object()) throw DecodeError("parameters: expected an object");
    std::map<std::string, std::string> params;
    for (auto& [k, v] : p->items()) {
      if (!v.is_string()) throw DecodeError(fmt::format("parameters.{}: expected a string", k));
      params.emplace(k, v.get<std::string>());
    }
    c.parameters = std::move(params);
  }
  c.deletionPolicy = meta::GetString(j, "deletionPolicy");
  return c;
}

template <class T, class F>
base::Result<T> Catching(F&& f) {
  try {
    return f();
  } catch (const std::exception& e) {
    return base::Fail(e.what());
  }
}

template <class List, class Item, class DecodeItem>
base::Result<List> DecodeList(const Json& in, const SkipFunc& onSkip, DecodeItem decodeItem) {
  return Catching<List>([&] {
    const Json& j = Root(in);
    List l;
    l.typeMeta = GetTypeMeta(j);
    l.metadata = meta::DecodeListMeta(ObjectMember(j, "metadata"));
    if (const Json* items = Member(j, "items")) {
      if (!items->is_array()) throw DecodeError("items: expected an array");
      std::vector<Item> out;
      out.reserve(items->size());
      for (std::size_t i = 0; i < items->size(); ++i) {
        try {
          out.push_back(decodeItem((*items)[i]));
        } catch (const std::exception& e) {
          if (onSkip) onSkip(i, base::Error::New(e.what()));
        }
      }
      l.items = std::move(out);
    }
    return l;
  });
}

template <class List>
Json EncodeList(const List& l) {
  Json j = Json::object();
  PutTypeMeta(j, l.typeMeta);
  j["metadata"] = meta::EncodeListMeta(l.metadata);
  if (l.items) {
    Json items = Json::array();
    for (const auto& it : *l.items) items.push_back(Encode(it));
    j["items"] = std::move(items);
  } else {
    j["items"] = nullptr;
  }
  return j;
}

}  // namespace

Json Encode(const VolumeSnapshotStatus& st) {
  Json s = Json::object();
  PutOpt(s, "boundVolumeSnapshotContentName", st.boundVolumeSnapshotContentName);
  if (st.creationTime) s["creationTime"] = meta::EncodeTime(*st.creationTime);
  PutOpt(s, "readyToUse", st.readyToUse);
  if (st.restoreSize) s["restoreSize"] = st.restoreSize->String();
  if (st.error) s["error"] = EncodeError(*st.error);
  PutOpt(s, "volumeGroupSnapshotName", st.volumeGroupSnapshotName);
  return s;
}

Json Encode(const VolumeSnapshotContentStatus& st) {
  Json s = Json::object();
  PutOpt(s, "snapshotHandle", st.snapshotHandle);
  PutOpt(s, "creationTime", st.creationTime);
  PutOpt(s, "restoreSize", st.restoreSize);
  PutOpt(s, "readyToUse", st.readyToUse);
  if (st.error) s["error"] = EncodeError(*st.error);
  PutOpt(s, "volumeGroupSnapshotContentName", st.volumeGroupSnapshotContentName);
  return s;
}

Json Encode(const VolumeSnapshot& v) {
  Json j = Json::object();
  PutTypeMeta(j, v.typeMeta);
  j["metadata"] = meta::EncodeObjectMeta(v.metadata);
  Json spec = Json::object();
  Json src = Json::object();
  PutOpt(src, "persistentVolumeClaimName", v.spec.source.persistentVolumeClaimName);
  PutOpt(src, "volumeSnapshotContentName", v.spec.source.volumeSnapshotContentName);
  spec["source"] = std::move(src);
  PutOpt(spec, "volumeSnapshotClassName", v.spec.volumeSnapshotClassName);
  j["spec"] = std::move(spec);
  if (v.status) j["status"] = Encode(*v.status);
  return j;
}

Json Encode(const VolumeSnapshotContent& c) {
  Json j = Json::object();
  PutTypeMeta(j, c.typeMeta);
  j["metadata"] = meta::EncodeObjectMeta(c.metadata);
  Json spec = Json::object();
  spec["volumeSnapshotRef"] = meta::EncodeObjectReference(c.spec.volumeSnapshotRef);
  spec["deletionPolicy"] = c.spec.deletionPolicy;
  spec["driver"] = c.spec.driver;
  PutOpt(spec, "volumeSnapshotClassName", c.spec.volumeSnapshotClassName);
  Json src = Json::object();
  PutOpt(src, "volumeHandle", c.spec.source.volumeHandle);
  PutOpt(src, "snapshotHandle", c.spec.source.snapshotHandle);
  spec["source"] = std::move(src);
  spec["sourceVolumeMode"] = c.spec.sourceVolumeMode ? Json(*c.spec.sourceVolumeMode) : Json(nullptr);
  j["spec"] = std::move(spec);
  if (c.status) j["status"] = Encode(*c.status);
  return j;
}

Json Encode(const VolumeSnapshotClass& c) {
  Json j = Json::object();
  PutTypeMeta(j, c.typeMeta);
  j["metadata"] = meta::EncodeObjectMeta(c.metadata);
  j["driver"] = c.driver;
  if (c.parameters && !c.parameters->empty()) j["parameters"] = *c.parameters;
  j["deletionPolicy"] = c.deletionPolicy;
  return j;
}

Json Encode(const VolumeSnapshotList& l) { return EncodeList(l); }
Json Encode(const VolumeSnapshotContentList& l) { return EncodeList(l); }
Json Encode(const VolumeSnapshotClassList& l) { return EncodeList(l); }

base::Result<VolumeSnapshot> DecodeVolumeSnapshot(const Json& j) {
  return Catching<VolumeSnapshot>([&] { return DecodeSnapshotOrThrow(j); });
}
base::Result<VolumeSnapshotContent> DecodeVolumeSnapshotContent(const Json& j) {
  return Catching<VolumeSnapshotContent>([&] { return DecodeContentOrThrow(j); });
}
base::Result<VolumeSnapshotClass> DecodeVolumeSnapshotClass(const Json& j) {
  return Catching<VolumeSnapshotClass>([&] { return DecodeClassOrThrow(j); });
}

base::Result<VolumeSnapshotList> DecodeVolumeSnapshotList(const Json& j, const SkipFunc& onSkip) {
  return DecodeList<VolumeSnapshotList, VolumeSnapshot>(j, onSkip, DecodeSnapshotOrThrow);
}
base::Result<VolumeSnapshotContentList> DecodeVolumeSnapshotContentList(const Json& j,
                                                                        const SkipFunc& onSkip) {
  return DecodeList<VolumeSnapshotContentList, VolumeSnapshotContent>(j, onSkip, DecodeContentOrThrow);
}
base::Result<VolumeSnapshotClassList> DecodeVolumeSnapshotClassList(const Json& j,
                                                                    const SkipFunc& onSkip) {
  return DecodeList<VolumeSnapshotClassList, VolumeSnapshotClass>(j, onSkip, DecodeClassOrThrow);
}

base::Result<Json> ParseJson(std::string_view text) {
  Json j = kube::ParseJson(text);
  if (j.is_discarded()) {
    try {
      (void)Json::parse(text);  // names the syntax error
    } catch (const std::exception& e) {
      return base::Fail(e.what());
    }
    return base::Fail(fmt::format("JSON nested deeper than {} levels", kube::kMaxJsonDepth));
  }
  return j;
}

base::Result<std::string> EncodeForWire(const meta::Object& obj, const meta::Scheme& scheme) {
  auto gvk = scheme.ObjectKind(obj.Type());
  if (!gvk) return std::unexpected(gvk.error());
  Json body;
  if (auto* s = dynamic_cast<const VolumeSnapshot*>(&obj)) body = Encode(*s);
  else if (auto* c = dynamic_cast<const VolumeSnapshotContent*>(&obj)) body = Encode(*c);
  else if (auto* k = dynamic_cast<const VolumeSnapshotClass*>(&obj)) body = Encode(*k);
  else if (auto* l1 = dynamic_cast<const VolumeSnapshotList*>(&obj)) body = Encode(*l1);
  else if (auto* l2 = dynamic_cast<const VolumeSnapshotContentList*>(&obj)) body = Encode(*l2);
  else if (auto* l3 = dynamic_cast<const VolumeSnapshotClassList*>(&obj)) body = Encode(*l3);
  else return base::Fail("unsupported object type");
  // kind and apiVersion lead the object, as the encoder writes them.
  Json wire = Json::object();
  wire["kind"] = gvk->kind;
  wire["apiVersion"] = meta::GroupVersion{gvk->group, gvk->version}.String();
  for (auto& [k, v] : body.items()) {
    if (k != "kind" && k != "apiVersion") wire[k] = std::move(v);
  }
  return wire.dump();
}

}  // namespace tarnwick::v1
