/*
 * Converts the volume-snapshot objects to and from JSON, driven by one field table per record that
 * generic code walks. Reading goes either through a Json tree or straight from parsed text, and
 * the direct way answers nullopt where the caller must use the tree. Writing for the server
 * likewise tries direct text first and falls back to the tree. Decoding reports faults by
 * throwing; the functions that return a Result catch them, while the in-place decoders let them
 * through. A field missing from its table is neither read nor written.
 */
#include "snapshot/client/codec.h"

#include <fmt/format.h>

#include "kube/fields.h"
#include "kube/json_text.h"
#include "kube/json_view.h"
#include "kube/meta.h"

namespace tarnwick::v1 {

using meta::DecodeError;
using meta::Member;
using meta::ObjectMember;
using meta::kAlways;
using meta::kInline;

// The members of each record, in wire order.
constexpr auto FieldsOf(std::type_identity<VolumeSnapshotError>) {
  // The type_identity argument carries the record type without needing a value, and it lets
  // argument-dependent lookup find the overload in the record's own namespace.
  return KUBE_FIELDS(VolumeSnapshotError, time, message);
}
constexpr auto FieldsOf(std::type_identity<VolumeSnapshotSource>) {
  return KUBE_FIELDS(VolumeSnapshotSource, persistentVolumeClaimName, volumeSnapshotContentName);
}
constexpr auto FieldsOf(std::type_identity<VolumeSnapshotSpec>) {
  return KUBE_FIELDS(VolumeSnapshotSpec, source, volumeSnapshotClassName);
}
constexpr auto FieldsOf(std::type_identity<VolumeSnapshotStatus>) {
  return KUBE_FIELDS(VolumeSnapshotStatus, boundVolumeSnapshotContentName, creationTime, readyToUse, restoreSize,
                     error, volumeGroupSnapshotName);
}
constexpr auto FieldsOf(std::type_identity<VolumeSnapshot>) {
  // An inline member has no key of its own: kind and apiVersion stand beside metadata, not inside
  // a typeMeta object.
  return KUBE_FIELDS(VolumeSnapshot, typeMeta, metadata, spec, status).With(kInline, {"typeMeta"});
}
constexpr auto FieldsOf(std::type_identity<VolumeSnapshotContentSource>) {
  return KUBE_FIELDS(VolumeSnapshotContentSource, volumeHandle, snapshotHandle);
}
constexpr auto FieldsOf(std::type_identity<VolumeSnapshotContentSpec>) {
  // The members marked kAlways are written even when empty, so an empty driver still appears as a
  // key, while an empty member without the mark is left out.
  return KUBE_FIELDS(VolumeSnapshotContentSpec, volumeSnapshotRef, deletionPolicy, driver, volumeSnapshotClassName,
                     source, sourceVolumeMode)
      .With(kAlways, {"deletionPolicy", "driver", "sourceVolumeMode"});
}
constexpr auto FieldsOf(std::type_identity<VolumeSnapshotContentStatus>) {
  return KUBE_FIELDS(VolumeSnapshotContentStatus, snapshotHandle, creationTime, restoreSize, readyToUse, error,
                     volumeGroupSnapshotContentName);
}
constexpr auto FieldsOf(std::type_identity<VolumeSnapshotContent>) {
  return KUBE_FIELDS(VolumeSnapshotContent, typeMeta, metadata, spec, status).With(kInline, {"typeMeta"});
}
constexpr auto FieldsOf(std::type_identity<VolumeSnapshotClass>) {
  return KUBE_FIELDS(VolumeSnapshotClass, typeMeta, metadata, driver, parameters, deletionPolicy)
      .With(kInline, {"typeMeta"})
      .With(kAlways, {"driver", "deletionPolicy"});
}

namespace {

const Json& Root(const Json& j) {
  if (!j.is_object()) throw DecodeError("expected a JSON object");
  return j;
}

template <class R>
R DecodeOrThrow(const Json& in) {
  // Throws instead of returning a Result so that it can serve both a single object and one item of
  // a list, where the loop catches per item.
  return meta::DecodeFields<R>(Root(in));
}

template <class T, class F>
base::Result<T> Catching(F&& f) {
  try {
    // The value converts to a Result on return. Only exceptions derived from std::exception become
    // errors; others pass through.
    return f();
  } catch (const std::exception& e) {
    return base::Fail(e.what());
  }
}

template <class List, class Item, class DecodeItem>
base::Result<List> DecodeList(const Json& in, const SkipFunc& onSkip, DecodeItem decodeItem) {
  // Faults of the list itself, such as a root that is no object or items that is no array, fail
  // the whole result, while a bad item is only skipped. With three items of which the second is
  // malformed, the list holds the first and third and onSkip gets index 1.
  return Catching<List>([&] {
    const Json& j = Root(in);
    List l;
    meta::DecodeFieldsInto(j, l.typeMeta);
    l.metadata = meta::DecodeListMeta(ObjectMember(j, "metadata"));
    // Without this member l.items stays unset, which is not the same as an empty list; EncodeList
    // keeps the two apart.
    if (const Json* items = Member(j, "items")) {
      if (!items->is_array()) throw DecodeError("items: expected an array");
      std::vector<Item> out;
      out.reserve(items->size());
      for (std::size_t i = 0; i < items->size(); ++i) {
        try {
          out.push_back(decodeItem((*items)[i]));
        } catch (const std::exception& e) {
          // Calling an empty function would throw from inside this handler and fail the whole
          // list, hence the check. An exception thrown by the callback has that same effect.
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
  meta::EncodeFieldsInto(l.typeMeta, j);
  j["metadata"] = meta::EncodeListMeta(l.metadata);
  // An unset list is written as null, a set but empty one as [].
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

Json Encode(const VolumeSnapshotStatus& st) { return meta::EncodeFields(st); }
Json Encode(const VolumeSnapshotContentStatus& st) { return meta::EncodeFields(st); }
Json Encode(const VolumeSnapshot& v) { return meta::EncodeFields(v); }
Json Encode(const VolumeSnapshotContent& c) { return meta::EncodeFields(c); }
Json Encode(const VolumeSnapshotClass& c) { return meta::EncodeFields(c); }
Json Encode(const VolumeSnapshotList& l) { return EncodeList(l); }
Json Encode(const VolumeSnapshotContentList& l) { return EncodeList(l); }
Json Encode(const VolumeSnapshotClassList& l) { return EncodeList(l); }

base::Result<VolumeSnapshot> DecodeVolumeSnapshot(const Json& j) {
  return Catching<VolumeSnapshot>([&] { return DecodeOrThrow<VolumeSnapshot>(j); });
}
base::Result<VolumeSnapshotContent> DecodeVolumeSnapshotContent(const Json& j) {
  return Catching<VolumeSnapshotContent>([&] { return DecodeOrThrow<VolumeSnapshotContent>(j); });
}
base::Result<VolumeSnapshotClass> DecodeVolumeSnapshotClass(const Json& j) {
  return Catching<VolumeSnapshotClass>([&] { return DecodeOrThrow<VolumeSnapshotClass>(j); });
}

base::Result<VolumeSnapshotList> DecodeVolumeSnapshotList(const Json& j, const SkipFunc& onSkip) {
  return DecodeList<VolumeSnapshotList, VolumeSnapshot>(j, onSkip, DecodeOrThrow<VolumeSnapshot>);
}
base::Result<VolumeSnapshotContentList> DecodeVolumeSnapshotContentList(const Json& j,
                                                                        const SkipFunc& onSkip) {
  return DecodeList<VolumeSnapshotContentList, VolumeSnapshotContent>(j, onSkip, DecodeOrThrow<VolumeSnapshotContent>);
}
base::Result<VolumeSnapshotClassList> DecodeVolumeSnapshotClassList(const Json& j,
                                                                    const SkipFunc& onSkip) {
  return DecodeList<VolumeSnapshotClassList, VolumeSnapshotClass>(j, onSkip, DecodeOrThrow<VolumeSnapshotClass>);
}

void DecodeInPlace(const simdjson::dom::element& e, VolumeSnapshot& out) { kube::view::DecodeFieldsInto(e, out); }
void DecodeInPlace(const simdjson::dom::element& e, VolumeSnapshotContent& out) {
  kube::view::DecodeFieldsInto(e, out);
}
void DecodeInPlace(const simdjson::dom::element& e, VolumeSnapshotClass& out) { kube::view::DecodeFieldsInto(e, out); }

template <class T>
std::optional<base::Result<T>> DecodeFromText(std::string_view text) {
  kube::JsonElement root;
  // Text the fast reader declines is not reported as an error here; the caller's tree parse
  // settles whether it is valid.
  if (!kube::ReadDocument(text, &root)) return std::nullopt;
  try {
    // Uses the same message as Root, so both ways of decoding report this fault alike.
    if (!root.is_object()) throw DecodeError("expected a JSON object");
    T out;
    DecodeInPlace(root, out);
    return base::Result<T>(std::move(out));
  } catch (const kube::NotExact&) {
    // Not a decoding error: the partly filled object is dropped and the caller starts over with
    // the tree.
    return std::nullopt;
  } catch (const std::exception& e) {
    return base::Result<T>(base::Fail(e.what()));
  }
}
// The template's body is visible only in this file, so each supported type is instantiated here.
// Another type needs a line here and a DecodeInPlace overload.
template std::optional<base::Result<VolumeSnapshot>> DecodeFromText(std::string_view);
template std::optional<base::Result<VolumeSnapshotContent>> DecodeFromText(std::string_view);
template std::optional<base::Result<VolumeSnapshotClass>> DecodeFromText(std::string_view);

base::Result<Json> ParseJson(std::string_view text) {
  Json j = kube::ParseJson(text);
  // A discarded result does not say why. The text is parsed a second time, on this failing path
  // only, to get the syntax error's message; if that parse succeeds, the syntax is sound and the
  // nesting depth was the reason.
  if (j.is_discarded()) {
    try {
      [[maybe_unused]] Json named = Json::parse(text);  // throws, naming the syntax error
    } catch (const std::exception& e) {
      return base::Fail(e.what());
    }
    return base::Fail(fmt::format("JSON nested deeper than {} levels", kube::kMaxJsonDepth));
  }
  return j;
}

namespace {

// The wire text written straight from a record, as the Json encoder writes the record's tree;
// `ok` turns false on a text that is not UTF-8 (the tree's encoder decides what happens then).
class WireWriter : public kube::JsonWriter {
 public:
  void Value(const std::string& v) { String(v); }
  // A bare string literal would choose this overload, since a pointer converts to bool before it
  // converts to std::string.
  void Value(bool v) { out += v ? "true" : "false"; }
  void Value(std::int64_t v) { Int(v); }
  void Value(const meta::Time& t) {
    if (t.IsZero()) out += "null";
    else String(meta::FormatRFC3339(t));
  }
  void Value(const meta::Quantity& q) { String(q.String()); }
  void Value(const Json& j) {
    try {
      // dump throws on text that is not UTF-8 before anything is appended; the flag then makes
      // WireText discard the whole output.
      out += j.dump();
    } catch (const std::exception&) {
      ok = false;
    }
  }
  void Value(const std::map<std::string, std::string>& m) { StringMap(m); }
  void Value(const std::vector<std::string>& v) { StringList(v); }
  template <class T>
  void Value(const std::optional<T>& v) {
    if (v) Value(*v);
    else out += "null";
  }
  template <meta::Record R>
  void Value(const R& r) {
    out += '{';
    // Passes false so that a nested record keeps any inline kind and apiVersion of its own; only
    // the outermost pair is replaced.
    Members(r, false);
    out += '}';
  }

  // The members of `r` as runtime::EncodeFieldsInto writes them; `wire` leaves out kind and
  // apiVersion, which lead the wire form.
  template <class R>
  void Members(const R& r, bool wire) {
    meta::ForEachField<R>([&](const auto& f) {
      const auto& v = r.*f.member;
      using V = std::remove_cvref_t<decltype(v)>;
      if (f.flags & kInline) {
        // The flag is tested at run time, so this branch is compiled for every member type; the
        // constexpr test keeps Members from being instantiated for types that are not records.
        if constexpr (meta::Record<V>) {
          if (!(wire && std::is_same_v<V, meta::TypeMeta>)) Members(v, wire);
        }
      } else if ((f.flags & kAlways) || !meta::Codec<V>::Empty(v)) {
        Key(f.key);
        Value(v);
      }
    });
  }
};

template <class R>
std::optional<std::string> WireText(const R& r, const meta::GroupVersionKind& gvk) {
  WireWriter w;
  w.out.reserve(1024);
  w.out += '{';
  w.Key("kind");
  w.String(gvk.kind);
  w.Key("apiVersion");
  w.String(meta::GroupVersion{gvk.group, gvk.version}.String());
  w.Members(r, true);
  w.out += '}';
  if (!w.ok) return std::nullopt;
  // The move is spelled out because out is a member of a local, which a return statement would
  // otherwise copy.
  return std::move(w.out);
}

}  // namespace

base::Result<std::string> EncodeForWire(const meta::Object& obj, const meta::Scheme& scheme) {
  // A type the scheme does not know ends here with the scheme's error.
  auto gvk = scheme.ObjectKind(obj.Type());
  if (!gvk) return std::unexpected(gvk.error());
  std::optional<std::string> text;
  if (auto* s = dynamic_cast<const VolumeSnapshot*>(&obj)) text = WireText(*s, *gvk);
  else if (auto* c = dynamic_cast<const VolumeSnapshotContent*>(&obj)) text = WireText(*c, *gvk);
  else if (auto* k = dynamic_cast<const VolumeSnapshotClass*>(&obj)) text = WireText(*k, *gvk);
  // Lists have no direct writer and leave text empty, as does an object whose text is not UTF-8;
  // both go on to the tree below.
  if (text) return std::move(*text);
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
    // The object's own kind and apiVersion are passed over, or they would overwrite the scheme's
    // values set above. The remaining values can be moved because body is a local tree.
    if (k != "kind" && k != "apiVersion") wire[k] = std::move(v);
  }
  return wire.dump();
}

}  // namespace tarnwick::v1
