// JSON forms of the volume-snapshot objects. Members are written in their declared order;
// unknown keys are dropped on reading; null and a missing key read as absent.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "snapshot/client/register.h"
#include "snapshot/client/types.h"

namespace simdjson::dom {
class element;
}

namespace tarnwick::v1 {

using meta::Json;

Json Encode(const VolumeSnapshot& s);
Json Encode(const VolumeSnapshotContent& c);
Json Encode(const VolumeSnapshotClass& c);
Json Encode(const VolumeSnapshotList& l);
Json Encode(const VolumeSnapshotContentList& l);
Json Encode(const VolumeSnapshotClassList& l);
Json Encode(const VolumeSnapshotStatus& s);
Json Encode(const VolumeSnapshotContentStatus& s);

base::Result<VolumeSnapshot> DecodeVolumeSnapshot(const Json& j);
base::Result<VolumeSnapshotContent> DecodeVolumeSnapshotContent(const Json& j);
base::Result<VolumeSnapshotClass> DecodeVolumeSnapshotClass(const Json& j);

// Called for each list item that cannot be decoded; the item is left out of the list so that
// one malformed object does not hide the others.
using SkipFunc = std::function<void(std::size_t index, const base::Error& err)>;
base::Result<VolumeSnapshotList> DecodeVolumeSnapshotList(const Json& j, const SkipFunc& onSkip = {});
base::Result<VolumeSnapshotContentList> DecodeVolumeSnapshotContentList(const Json& j,
                                                                        const SkipFunc& onSkip = {});
base::Result<VolumeSnapshotClassList> DecodeVolumeSnapshotClassList(const Json& j,
                                                                    const SkipFunc& onSkip = {});

// Decoding from text (a reply body or a watch event's object).
base::Result<Json> ParseJson(std::string_view text);
// Decodes an object (VolumeSnapshot, VolumeSnapshotContent or VolumeSnapshotClass) from its
// text without building the Json tree: the result ParseJson and the decoder above give, or
// nullopt when the text must take that way (the fast reader declines it).
template <class T>
std::optional<base::Result<T>> DecodeFromText(std::string_view text);
// Decodes the object `e` of a parsed document read in place (kube/json_view.h); throws what the
// decoders above report as errors, or kube::NotExact where the tree could read otherwise.
void DecodeInPlace(const simdjson::dom::element& e, VolumeSnapshot& out);
void DecodeInPlace(const simdjson::dom::element& e, VolumeSnapshotContent& out);
void DecodeInPlace(const simdjson::dom::element& e, VolumeSnapshotClass& out);

// The wire form of an object sent to the server: `kind` and `apiVersion` from `scheme`,
// whatever the object in memory carries. The object itself is not changed.
base::Result<std::string> EncodeForWire(const meta::Object& obj, const meta::Scheme& scheme);

}  // namespace tarnwick::v1
