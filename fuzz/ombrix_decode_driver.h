// One fuzz input through the reply decoding of the Ombrix client: the first byte picks a
// reply record of the description, the rest is the reply text. The text goes through the
// envelope steps (getRawValue, RawMembers) and is decoded into the record, whose terse
// rendering is then taken. Nothing here may crash, hang or leak, whatever the bytes.
#pragma once

#include <cstddef>
#include <cstdint>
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
}

}  // namespace ombrix::fuzz
