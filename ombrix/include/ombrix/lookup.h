// Lookup helpers over list commands: name -> id, id -> item, name -> item; and options.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/error.h"
#include "ombrix/client.h"
#include "ombrix/decode.h"
#include "ombrix/params.h"

namespace ombrix {

// A lookup's result, its match count (-1: an option or the request failed; 0: no match;
// else the server's count) and its error.
template <class T>
struct LookupResult {
  T value{};
  int count = 0;
  std::optional<base::Error> error;
  bool ok() const { return !error.has_value(); }
};
using IDResult = LookupResult<std::string>;
template <class Item>
using ItemResult = LookupResult<std::optional<Item>>;

// True for an Ombrix id: 8-4-4-4-12 lower-case hexadecimal digits, or exactly "-1".
bool IsID(std::string_view s);

// Scopes a lookup to a project given by name or id. A name is resolved through
// GetProjectID on the first run and the id kept for every later run of the same option
// value (also when the value is shared between threads).
OptionFunc WithProject(std::string project);

namespace detail {

// Runs the client's default options, then `opts`, on `p`.
base::Status RunOptions(OmbrixClient& c, ParamsBase& p, const std::vector<OptionFunc>& opts);

std::string NoMatch(std::string_view what, const std::string& rendered);
std::string NoExactMatch(std::string_view what, const std::string& rendered);
std::string ManyHits(std::string_view item, std::string_view id);
bool IsMalformedID(const base::Error& e, std::string_view id);

template <class Resp, class Item, class Params, class Call>
IDResult FindID(OmbrixClient& c, Params& p, const std::string& name,
                const std::vector<OptionFunc>& opts, Call call, std::vector<Item> Resp::*list,
                bool countFromList) {
  if (auto st = RunOptions(c, p, opts); !st) return {{}, -1, st.error()};
  auto r = call(p);
  if (!r) return {{}, -1, r.error()};
  Resp& resp = *r;
  const auto& items = resp.*list;
  std::int64_t count = countFromList ? static_cast<std::int64_t>(items.size()) : resp.Count;
  if (countFromList) resp.Count = count;
  auto rendered = [&] { return Render(&resp, DescOf<Resp>()); };
  if (count == 0 || (count == 1 && items.empty())) {
    return {{}, 0, base::Error::New(NoMatch(name, rendered()))};
  }
  if (count == 1) return {items.front().Id, 1, std::nullopt};
  if (count > 1) {
    for (const auto& it : items) {
      if (it.Name == name) return {it.Id, static_cast<int>(count), std::nullopt};
    }
  }
  return {{}, static_cast<int>(count), base::Error::New(NoExactMatch(name, rendered()))};
}

template <class Resp, class Item, class Params, class Call, class ListItem = Item>
ItemResult<Item> FindByID(OmbrixClient& c, Params& p, const std::string& id,
                          const std::vector<OptionFunc>& opts, Call call,
                          std::vector<ListItem> Resp::*list, bool countFromList,
                          std::string_view itemWord) {
  if (auto st = RunOptions(c, p, opts); !st) return {std::nullopt, -1, st.error()};
  auto r = call(p);
  if (!r) {
    if (IsMalformedID(r.error(), id)) {
      return {std::nullopt, 0, base::Error::New(NoMatch(id, "<nil>"))};
    }
    return {std::nullopt, -1, r.error()};
  }
  Resp& resp = *r;
  auto& items = resp.*list;
  std::int64_t count = countFromList ? static_cast<std::int64_t>(items.size()) : resp.Count;
  if (countFromList) resp.Count = count;
  if (count == 0 || (count == 1 && items.empty())) {
    return {std::nullopt, 0, base::Error::New(NoMatch(id, Render(&resp, DescOf<Resp>())))};
  }
  if (count == 1) return {std::optional<Item>(std::move(items.front())), 1, std::nullopt};
  return {std::nullopt, static_cast<int>(count), base::Error::New(ManyHits(itemWord, id))};
}

}  // namespace detail
}  // namespace ombrix
