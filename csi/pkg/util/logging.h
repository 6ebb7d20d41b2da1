// Structured logging of the driver: a message plus key/value pairs at a verbosity or at
// error severity, through the program-wide logger of base/log. The driver's code logs only
// through here.
#pragma once

#include <source_location>
#include <string_view>

#include "base/error.h"
#include "base/log.h"

namespace csi::log {

using base::log::KV;
using KVs = base::log::KVList;
using Lazy = base::log::LazyValue;
using base::log::ScopedCapture;
using base::log::SetVerbosity;
using base::log::Verbosity;

// "text" or "json"; any other value is refused.
inline base::Status SetFormat(std::string_view format) {
  auto f = base::log::ParseFormat(format);
  if (!f) return base::Fail(f.error());
  base::log::SetFormat(*f);
  return base::Ok();
}

inline void Flush() { base::log::Flush(); }

inline bool V(int level, std::source_location loc = std::source_location::current()) {
  return base::log::VEnabled(level, loc.file_name());
}

inline void InfoV(int level, std::string_view msg, const KVs& kvs = {},
                  std::source_location loc = std::source_location::current()) {
  if (!base::log::VEnabled(level, loc.file_name())) return;
  base::log::Background().WithValues(kvs).V(level, loc).Info(msg, {}, loc);
}

inline void Info(std::string_view msg, const KVs& kvs = {},
                 std::source_location loc = std::source_location::current()) {
  InfoV(0, msg, kvs, loc);
}

inline void Error(std::string_view msg, const KVs& kvs = {},
                  std::source_location loc = std::source_location::current()) {
  base::log::Background().WithValues(kvs).Error(std::nullopt, msg, {}, loc);
}

inline void Error(std::string_view msg, const base::Error& err, const KVs& kvs = {},
                  std::source_location loc = std::source_location::current()) {
  base::log::Background().WithValues(kvs).Error(err, msg, {}, loc);
}

}  // namespace csi::log
