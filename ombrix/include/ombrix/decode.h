// Reply decoding: table-driven decoders over simdjson's on-demand reader.
//
// Every reply record has a descriptor (detail::RecordDesc) listing its members with their
// JSON key and kind; `ombrixDesc(const T*)` finds it by overload. The rules for every
// record: keys match exactly, else without regard to ASCII case; unknown keys are ignored;
// null leaves a member unchanged (a UUID member fails); a value of the wrong kind fails the
// whole decoding. Lenient records also take a textual `success` and a numeric `ostypeid`.
#pragma once

#include <atomic>
#include <concepts>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "ombrix/text.h"

namespace ombrix {

// Any JSON value; numbers are held as doubles.
using Any = nlohmann::json;
using StringMap = std::map<std::string, std::string>;

// An identifier the server sends as a string or as an integer; stored as the text it came
// with ("42" for 42). Encodes as a JSON string.
class UUID {
 public:
  UUID() = default;
  UUID(std::string s) : s_(std::move(s)) {}        // NOLINT: implicit, it is a text
  UUID(const char* s) : s_(s) {}                   // NOLINT
  const std::string& String() const { return s_; }
  bool operator==(const UUID&) const = default;
  // Decodes the JSON text of one member (see the decoding rules above).
  base::Status UnmarshalJSON(std::string_view json);
  std::string MarshalJSON() const;

 private:
  std::string s_;
};

namespace detail {

enum class Kind : std::uint8_t {
  kString,  // ombrix::Text
  kBool,
  kInt,  // int and int64
  kFloat,
  kStringList,
  kInt64List,
  kFloat64List,
  kMap,
  kMapList,
  kAny,
  kAnyList,
  kAnyMap,
  kRaw,
  kUuid,
  kRecord,     // sub-record by value
  kOptRecord,  // std::optional<sub-record>
  kList,       // std::vector<sub-record>
};

const char* KindName(Kind k);

struct RecordDesc;

struct FieldDesc {
  std::string_view key;   // JSON key
  std::string_view name;  // member name
  Kind kind;
  void* (*addr)(void* rec);            // address of the member inside a record
  const RecordDesc& (*sub)() = nullptr;  // kRecord, kOptRecord, kList
  void* (*grow)(void* member) = nullptr;  // kList: append an element; kOptRecord: emplace
  void (*clear)(void* member) = nullptr;  // kList: empty the list
  const void* (*item)(const void* member, std::size_t i) = nullptr;  // kList: element i or null;
                                                                     // kOptRecord: i 0 when set
  void (*reserve)(void* member, std::size_t n) = nullptr;  // kList: room for n elements
};

// The single-pass reader's view of one field: its key for a quick match in the text, where the
// member lies, and what the replies read so far taught (which field came next, how many items
// its list held). The learned values are hints only: any thread may read and replace them.
struct FieldSlot {
  static constexpr std::size_t kQuickKey = 32;  // keys of this length and more (and repeated
                                                // ones) take the lookup
  char key[kQuickKey];  // the key and its closing quote, then zeros
  std::uint8_t len;     // key length; above kQuickKey: no quick match
  Kind kind;
  std::uint8_t flags;
  std::uint32_t offset;
  mutable std::atomic<std::uint32_t> items{0};  // kList: items of the last non-empty list
  mutable std::atomic<std::int32_t> next{0};    // the field that followed this one last time
  mutable std::atomic<std::int32_t> other{0};   // the one that followed it before that
  static constexpr std::uint8_t kLenient = 1;   // "success" or "ostypeid" of a lenient record
  static constexpr std::uint8_t kCount = 2;     // the integer "count"
};

struct RecordDesc {
  RecordDesc(std::string_view name, std::span<const FieldDesc> fields, bool lenient,
             void* (*make)(), void (*destroy)(void*));
  std::string_view name;
  std::span<const FieldDesc> fields;
  bool lenient;
  void* (*make)();          // a new record (for generic tests and the fuzz driver)
  void (*destroy)(void*);
  // Field index of `key`: exact, else ASCII case-insensitive (first field in order). -1: none.
  int Find(std::string_view key, int hint) const;
  // Dense number of this description (0, 1, ...), for per-description tables.
  const std::size_t serial;
  // Byte offset of field `i` inside a record (the same as `fields[i].addr`).
  std::size_t Offset(std::size_t i) const { return offsets_[i]; }
  // One slot per field, and one more (slot `fields.size()`) whose `next` and `other` are the
  // fields that came first; a record without fields has that one only.
  const FieldSlot* Slots() const { return slots_.get(); }

 private:
  std::vector<std::uint32_t> offsets_;
  std::unique_ptr<FieldSlot[]> slots_;
  std::unordered_map<std::string_view, int> exact_;
  std::vector<std::string> foldedKeys_;
  std::unordered_map<std::string_view, int> folded_;
};

// A record's description, built on its first use by any thread. The generated API areas hold
// one per record, constant-initialised; the check for the built description and the one-time
// build run in this library's code (instrumented in sanitizer builds, where the areas are not),
// so a thread reading a description another thread built is seen to be ordered after it.
class LazyRecordDesc {
 public:
  constexpr LazyRecordDesc(std::string_view name, std::span<const FieldDesc> fields, bool lenient,
                           void* (*make)(), void (*destroy)(void*))
      : name_(name), fields_(fields), lenient_(lenient), make_(make), destroy_(destroy) {}
  LazyRecordDesc(const LazyRecordDesc&) = delete;
  LazyRecordDesc& operator=(const LazyRecordDesc&) = delete;
  // The description, the same object on every call; it is never destroyed.
  const RecordDesc& Get();

 private:
  const RecordDesc& Build();

  std::string_view name_;
  std::span<const FieldDesc> fields_;
  bool lenient_;
  void* (*make_)();
  void (*destroy_)(void*);
  std::atomic<const RecordDesc*> desc_{nullptr};
  std::once_flag once_;
  alignas(RecordDesc) unsigned char storage_[sizeof(RecordDesc)]{};
};

template <class T>
struct MemberOf;
template <class R, class F>
struct MemberOf<F R::*> {
  using type = R;
  using field = F;
};

template <auto M>
void* MemberAddr(void* rec) {
  using R = typename MemberOf<decltype(M)>::type;
  return &(static_cast<R*>(rec)->*M);
}

template <class T>
void* GrowVector(void* v) {
  return &static_cast<std::vector<T>*>(v)->emplace_back();
}
template <class T>
void ReserveVector(void* v, std::size_t n) {
  static_cast<std::vector<T>*>(v)->reserve(n);
}
template <class T>
void ClearVector(void* v) {
  static_cast<std::vector<T>*>(v)->clear();
}
template <class T>
const void* VectorItem(const void* v, std::size_t i) {
  const auto& vec = *static_cast<const std::vector<T>*>(v);
  return i < vec.size() ? &vec[i] : nullptr;
}
template <class T>
void* EmplaceOptional(void* v) {
  return &static_cast<std::optional<T>*>(v)->emplace();
}
template <class T>
const void* OptionalItem(const void* v, std::size_t i) {
  const auto& o = *static_cast<const std::optional<T>*>(v);
  return i == 0 && o ? &*o : nullptr;
}
template <class T>
void* MakeRecord() {
  return new T();
}
template <class T>
void DestroyRecord(void* p) {
  delete static_cast<T*>(p);
}

// Decodes the JSON text `json` into the record at `rec`: the single-pass reader, which
// leaves any input it does not take (malformed JSON, a value of the wrong kind, nesting deeper
// than records go) to the table-driven decoder, whose result and first error then stand.
base::Status DecodeRecord(std::string_view json, void* rec, const RecordDesc& d);

// The table-driven decoder over simdjson's on-demand reader: the reference of the rules.
base::Status DecodeRecordReference(std::string_view json, void* rec, const RecordDesc& d);

// The single-pass reader alone: true when it decoded `json` into `rec`; false when the input
// is one it leaves to the reference (the record may then hold part of the input).
bool DecodeRecordDirect(std::string_view json, void* rec, const RecordDesc& d);

// The unwrapping step of getRawValue by the single-pass reader: true with the value (a view
// into `json`) in `out`, false when the reference must decide (every error case).
bool RawValueDirect(std::string_view json, std::string_view& out);

// "&{Count:2 Projects:[{Id:.. Name:..} ...]}": a terse rendering of a reply for lookup
// errors. Sub-records show only their Id and Name, so no secret member is ever printed.
std::string Render(const void* rec, const RecordDesc& d);

}  // namespace detail

template <class T>
const detail::RecordDesc& DescOf() {
  return ombrixDesc(static_cast<const T*>(nullptr));
}

// Decodes `json` into `rec` by the rules above.
template <class T>
base::Status Unmarshal(std::string_view json, T& rec) {
  return detail::DecodeRecord(json, &rec, DescOf<T>());
}

// Threads that decode the items of one large list reply (1: no parallel decoding). Lists of
// less than 1 MB of text are always decoded on the calling thread. The default is up to four,
// where at least twice as many cores are usable (a CPU quota counted), else one. The helper
// threads, at most one per usable core less one, are shared by all callers; a list that finds
// none free is decoded by its caller alone.
void SetDecodeThreads(int n);
int DecodeThreads();

// getRawValue's value on a text the caller keeps: always a view of the value where it stands
// in that text (on every road, the reference's too), valid while the text lives unchanged. It
// owns nothing, so keeping it as a plain std::string_view is as safe as keeping it; it
// converts to a std::string of its own where one is wanted.
class RawValue : public std::string_view {
 public:
  RawValue() = default;
  explicit RawValue(std::string_view in) : std::string_view(in) {}
  operator std::string() const { return std::string(data(), size()); }  // NOLINT: a copy, as asked
};

// Removes one object level of a reply (see the unwrapping rules in client.h), with no copy:
// the value is a view into `json`.
base::Result<RawValue> getRawValue(std::string_view json);
// A view into a text about to end would dangle: hand a text over as a non-const rvalue.
template <class S>
  requires std::same_as<S, const std::string>
base::Result<RawValue> getRawValue(S&& json) = delete;

namespace detail {
// A reply text (of HTTP status 200) into the record: getRawValue, then DecodeRecord. With
// `reset`, which empties the record, the reader first tries the text in one pass (a reply
// object of one member); when it does not take it, the record is emptied and the two steps
// run, whose value and first error stand.
base::Status DecodeReply(std::string& body, void* rec, const RecordDesc& d,
                         void (*reset)(void*) = nullptr);
// getRawValue on a reply text the caller owns: the value takes the text's place, with no
// second copy of it. On failure the text is left as it was.
base::Status UnwrapInPlace(std::string& body);
// getRawValue by simdjson's on-demand reader alone: the reference of the unwrapping rules. The
// value is a view into `json`.
base::Result<std::string_view> RawValueReference(std::string_view json);
// Lists decoded on several threads so far (for tests).
std::size_t ParallelListsDecoded();
// For tests: the kernels of the reply scanners that this CPU runs ("avx2", "pclmul",
// "baseline"), widest first; UseScanKernel makes one of them the one in use ("": the widest
// again) and is false for a kernel this CPU lacks.
std::vector<std::string_view> ScanKernels();
bool UseScanKernel(std::string_view name);
// For tests: simdjson's kernels that this CPU runs by the scanners' check, widest first;
// UseJsonKernel makes one the active one for every thread's parser from then on
// ("": the one the library chose) and is false for any other.
std::vector<std::string> JsonKernels();
bool UseJsonKernel(std::string_view name);
}  // namespace detail

// getRawValue on a reply text handed over: the value takes the text's place, with no copy of
// it; the answer and any error are those of the form above.
template <class S>
  requires std::same_as<S, std::string>
base::Result<std::string> getRawValue(S&& json) {
  if (auto st = detail::UnwrapInPlace(json); !st) return base::Fail(st.error());
  return std::move(json);
}

// Decodes the outer object of `json` into its raw member values, in document order.
base::Result<std::vector<std::pair<std::string, std::string>>> RawMembers(std::string_view json);

}  // namespace ombrix
