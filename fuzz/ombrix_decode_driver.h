// One fuzz input through the reply decoding of the Ombrix client: the first byte picks a
// reply record of the description, the rest is the reply text. The text goes through the
// envelope steps (getRawValue, RawMembers) and is decoded into the record, whose terse
// rendering is then taken. Nothing here may crash, hang or leak, whatever the bytes; and the
// client's decoder and its single-pass reader must agree with the table-driven reference
// (same record, same first error), or the input aborts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "ombrix/ombrix.h"

namespace ombrix::fuzz {

inline const std::vector<const detail::RecordDesc*>& AllRecords() {
  static const std::vector<const detail::RecordDesc*> all = [] {
    std::vector<const detail::RecordDesc*> v;
    for (const auto* area : detail::AllAreas()) {
      for (auto fn : area->records) v.push_back(&fn());
    }
    return v;
  }();
  return all;
}

// Every member of a record, sub-records and lists included, as text.
inline void Dump(std::string& out, const void* rec, const detail::RecordDesc& d) {
  using detail::Kind;
  auto text = [&](const std::string& s) { out += Any(s).dump(-1, ' ', true, Any::error_handler_t::replace); };
  out += '{';
  for (const auto& f : d.fields) {
    out += f.name;
    out += '=';
    const void* m = f.addr(const_cast<void*>(rec));
    switch (f.kind) {
      case Kind::kString: text(*static_cast<const Text*>(m)); break;
      case Kind::kRaw: text(*static_cast<const std::string*>(m)); break;
      case Kind::kBool: out += *static_cast<const bool*>(m) ? "true" : "false"; break;
      case Kind::kInt: out += std::to_string(*static_cast<const std::int64_t*>(m)); break;
      case Kind::kFloat: {
        char buf[40];
        std::snprintf(buf, sizeof buf, "%.17g", *static_cast<const double*>(m));
        out += buf;
        break;
      }
      case Kind::kUuid: text(static_cast<const UUID*>(m)->String()); break;
      case Kind::kStringList:
        for (const auto& s : *static_cast<const std::vector<std::string>*>(m)) text(s), out += ',';
        break;
      case Kind::kInt64List:
        for (auto n : *static_cast<const std::vector<std::int64_t>*>(m)) out += std::to_string(n) + ',';
        break;
      case Kind::kFloat64List:
        for (double x : *static_cast<const std::vector<double>*>(m)) {
          char buf[40];
          std::snprintf(buf, sizeof buf, "%.17g,", x);
          out += buf;
        }
        break;
      case Kind::kMap:
        for (const auto& [k, v] : *static_cast<const StringMap*>(m)) text(k), out += ':', text(v), out += ',';
        break;
      case Kind::kMapList:
        for (const auto& mm : *static_cast<const std::vector<StringMap>*>(m)) {
          out += '[';
          for (const auto& [k, v] : mm) text(k), out += ':', text(v), out += ',';
          out += ']';
        }
        break;
      case Kind::kAny: out += static_cast<const Any*>(m)->dump(-1, ' ', true, Any::error_handler_t::replace); break;
      case Kind::kAnyList:
        for (const auto& a : *static_cast<const std::vector<Any>*>(m)) {
          out += a.dump(-1, ' ', true, Any::error_handler_t::replace) + ',';
        }
        break;
      case Kind::kAnyMap:
        for (const auto& [k, v] : *static_cast<const std::map<std::string, Any>*>(m)) {
          text(k);
          out += ':' + v.dump(-1, ' ', true, Any::error_handler_t::replace) + ',';
        }
        break;
      case Kind::kRecord: Dump(out, m, f.sub()); break;
      case Kind::kOptRecord:
      case Kind::kList:
        out += '[';
        for (std::size_t i = 0;; ++i) {
          const void* it = f.item(m, i);
          if (!it) break;
          Dump(out, it, f.sub());
        }
        out += ']';
        break;
    }
    out += ';';
  }
  out += '}';
}

// Decodes `text` into fresh records by the client's decoder, by the single-pass reader alone
// and by the table-driven reference; empty when they agree, else what differs. The reader may
// leave an input to the reference; when it takes one, it must give the reference's record.
inline std::string Disagreement(std::string_view text, const detail::RecordDesc& d) {
  auto run = [&](int which, std::string& dump) -> std::string {
    void* rec = d.make();
    std::string err;
    bool ok = true;
    if (which == 0) {
      auto st = detail::DecodeRecord(text, rec, d);
      if (!st) ok = false, err = st.error().Message();
    } else if (which == 1) {
      auto st = detail::DecodeRecordReference(text, rec, d);
      if (!st) ok = false, err = st.error().Message();
    } else {
      ok = detail::DecodeRecordDirect(text, rec, d);
      if (!ok) err = "(left to the reference)";
    }
    if (ok) Dump(dump, rec, d);
    d.destroy(rec);
    return ok ? std::string() : "error: " + err;
  };
  std::string ours, ref, direct;
  const std::string e0 = run(0, ours), e1 = run(1, ref), e2 = run(2, direct);
  if (e0 != e1) return "first error differs: client [" + e0 + "], reference [" + e1 + "]";
  if (ours != ref) return "records differ:\n client    " + ours + "\n reference " + ref;
  if (e2.empty() && e1.empty() && direct != ref) {
    return "reader's record differs:\n reader    " + direct + "\n reference " + ref;
  }
  if (e2.empty() && !e1.empty()) return "the reader took an input the reference refuses: " + e1;
  return {};
}

// getRawValue by the client (on the text, on the text handed over, and both again on every
// kernel of the extent scanner this CPU runs) and by the reference: empty when they agree. The
// value of a text the caller keeps is a view into that text, on every road. A text handed
// over that does not unwrap must be left as it was.
inline std::string RawValueDisagreement(std::string_view text) {
  auto b = detail::RawValueReference(text);
  if (b && (b->data() < text.data() || b->data() + b->size() > text.data() + text.size())) {
    return "getRawValue: the reference's value is not a view into the text";
  }
  struct WidestScan {
    ~WidestScan() { detail::UseScanKernel(""); }
  } restore;
  for (std::string_view kernel : detail::ScanKernels()) {
    detail::UseScanKernel(kernel);
    const std::string form = " (" + std::string(kernel) + " scan)";
    std::string held(text);
    auto in = detail::UnwrapInPlace(held);
    if (!in && held != text) return "getRawValue: a text handed over was changed by a failure" + form;
    auto differs = [&](const auto& a, const std::string& how) -> std::string {
      if (a.has_value() != b.has_value()) {
        return "getRawValue" + how + ": " + std::string(a ? "the reference" : "the client") + " failed" + form +
               ": " + (a ? b.error() : a.error()).Message();
      }
      if (a && std::string_view(*a) != std::string_view(*b)) return "getRawValue" + how + ": values differ" + form;
      if (!a && a.error().Message() != b.error().Message()) return "getRawValue" + how + ": errors differ" + form;
      return {};
    };
    auto kept = getRawValue(text);
    if (auto why = differs(kept, " on the text"); !why.empty()) return why;
    if (kept && kept->data() != b->data()) return "getRawValue on the text: not a view of the value's place" + form;
    if (auto why = differs(getRawValue(std::string(text)), " on the text handed over"); !why.empty()) return why;
  }
  return {};
}

// Runs `f(name)` once for each kernel simdjson can choose on this CPU, with that kernel
// active for every parser; simdjson's own choice stands again afterwards.
template <class F>
void ForEachJsonKernel(F&& f) {
  struct Restore {
    ~Restore() { detail::UseJsonKernel(""); }
  } restore;
  for (const std::string& k : detail::JsonKernels()) {
    if (!detail::UseJsonKernel(k)) std::abort();
    f(k);
  }
}

inline void DecodeOne(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return;
  const auto& records = AllRecords();
  // Two bytes of selector reach every record; a one-byte input picks among the first ones.
  std::size_t pick = data[0];
  std::size_t skip = 1;
  if (size > 1) {
    pick = pick * 256 + data[1];
    skip = 2;
  }
  const detail::RecordDesc& d = *records[pick % records.size()];
  std::string_view text(reinterpret_cast<const char*>(data) + skip, size - skip);

  if (auto inner = getRawValue(text)) {
    void* rec = d.make();
    if (detail::DecodeRecord(*inner, rec, d)) (void)detail::Render(rec, d);
    d.destroy(rec);
  }
  (void)RawMembers(text);
  void* rec = d.make();
  if (detail::DecodeRecord(text, rec, d)) (void)detail::Render(rec, d);
  d.destroy(rec);
  for (const std::string& why : {Disagreement(text, d), RawValueDisagreement(text)}) {
    if (!why.empty()) {
      std::fprintf(stderr, "%s: %s\n", std::string(d.name).c_str(), why.c_str());
      std::abort();
    }
  }
}

}  // namespace ombrix::fuzz
