// Type-erased access to the described commands, for tables that run many commands alike.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "ombrix/ombrix.h"

namespace ombrix::testing {

// The command with word `word`; fails the test when there is none.
inline const detail::CommandMeta* CommandByWord(std::string_view word) {
  for (const auto* area : detail::AllAreas()) {
    for (const auto& c : area->commands) {
      if (c.word == word) return &c;
    }
  }
  ADD_FAILURE() << "no command " << word;
  return nullptr;
}

// The text member `name` of the reply record of `c` held by `r`.
inline std::string TextField(const detail::CommandMeta& c, const detail::InvokeResult& r, std::string_view name) {
  if (!r.record) return "<no record>";
  for (const auto& f : c.response().fields) {
    if (f.name == name && f.kind == detail::Kind::kString) return *static_cast<const Text*>(f.addr(r.record.get()));
  }
  return "<no field>";
}

// Runs `c` with an empty parameter record.
inline detail::InvokeResult Invoke(OmbrixClient& client, const detail::CommandMeta& c) {
  auto p = c.newParams();
  return c.invoke(client, *p);
}

}  // namespace ombrix::testing
