// Sends the process's log lines nowhere: the readers under fuzzing log every refusal, and
// millions of inputs would drown the fuzzer's own report.
#pragma once

#include <memory>
#include <string_view>

#include "base/log.h"

namespace fuzz {

inline void QuietLogs() {
  struct Discard : base::log::Sink {
    void Write(base::log::Severity, std::string_view) override {}
  };
  static const bool once = [] {
    base::log::SetSink(std::make_shared<Discard>());
    return true;
  }();
  (void)once;
}

}  // namespace fuzz
