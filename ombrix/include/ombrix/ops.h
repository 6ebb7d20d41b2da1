// The run of one command operation: encode, send, decode by reply shape, wait for the job.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "ombrix/client.h"
#include "ombrix/decode.h"
#include "ombrix/params.h"

namespace ombrix {

enum class ReplyShape : std::uint8_t { PlainReply, UnwrappedReply, NestedReply, ConvertedReply };
const char* ReplyShapeName(ReplyShape s);

// The result of an asynchronous command: on success a record; on a job-wait timeout the
// first reply's record together with AsyncTimeoutErr(); on any other failure only the error.
template <class T>
struct AsyncResult {
  std::optional<T> value;
  std::optional<base::Error> error;

  bool ok() const { return !error.has_value(); }
  explicit operator bool() const { return ok(); }
  bool TimedOut() const { return error && error->Is(AsyncTimeoutErr()); }
  T& operator*() { return *value; }
  const T& operator*() const { return *value; }
  T* operator->() { return &*value; }
  const T* operator->() const { return &*value; }
};

namespace detail {

struct InvokeResult {
  std::shared_ptr<void> record;  // the reply record, when one is returned
  std::optional<base::Error> error;
};

struct CommandMeta {
  std::string_view name;  // operation
  std::string_view word;  // command word
  bool post;
  bool async;
  ReplyShape shape;
  std::string_view nestedKey;
  base::Result<std::string> (*converter)(std::string_view) = nullptr;
  const ParamsMeta& (*params)() = nullptr;
  const RecordDesc& (*response)() = nullptr;
  int attempts = 1;        // the job-status query retries
  int retryPauseMs = 0;
  // Type-erased access for table-driven tests.
  std::unique_ptr<ParamsBase> (*newParams)() = nullptr;
  InvokeResult (*invoke)(OmbrixClient&, const ParamsBase&) = nullptr;
};

using RecordDescFn = const RecordDesc& (*)();

// What a lookup helper gave, type-erased: its count and error, the id (ID helpers) and
// whether a value came back.
struct LookupRun {
  int count = 0;
  std::optional<base::Error> error;
  std::string id;
  bool found = false;
};

struct LookupMeta {
  std::string_view name;
  std::string_view kind;  // ID, ByID, ByName
  std::string_view command;
  std::string_view item;
  std::string_view filter;
  std::span<const std::string_view> extra;
  std::string_view list;      // member of the list reply that holds the items
  std::string_view itemWord;  // word of the many-hits text
  bool hook = false;          // hand-written
  // Runs the helper with `arg` as its name or id and every extra filter empty.
  LookupRun (*run)(OmbrixClient&, const std::string& arg) = nullptr;
};

struct AreaMeta {
  std::string_view area;
  std::string_view member;
  int memberIndex;
  int interfaceMethods;
  std::span<const CommandMeta> commands;
  std::span<const RecordDescFn> records;
  std::span<const LookupMeta> lookups;
  std::span<const std::string_view> interfaceOrder;  // the interface's operations, in order
};

// Every described area (generated).
std::span<const AreaMeta* const> AllAreas();

// Decodes a synchronous reply or a job result by the command's shape into `rec`.
base::Status DecodeShape(const CommandMeta& m, std::string_view raw, void* rec, const RecordDesc& d);

// Sends the command (with the status-query retries where the command has them).
base::Result<std::string> Send(OmbrixClient& c, const CommandMeta& m, const ParamsBase& p);

// `reset` empties the record (which the call made) before a second reading of the reply.
base::Status RunSyncInto(OmbrixClient& c, const CommandMeta& m, const ParamsBase& p, void* rec,
                         const RecordDesc& d, void (*reset)(void*) = nullptr);

enum class AsyncOutcome { kOk, kTimedOut, kFailed };
AsyncOutcome RunAsyncInto(OmbrixClient& c, const CommandMeta& m, const ParamsBase& p, void* rec,
                          const RecordDesc& d, std::optional<base::Error>& err);

template <class R>
base::Result<R> RunSync(OmbrixClient& c, const CommandMeta& m, const ParamsBase& p) {
  R rec{};
  auto reset = [](void* r) { *static_cast<R*>(r) = R{}; };
  if (auto st = RunSyncInto(c, m, p, &rec, DescOf<R>(), reset); !st) return base::Fail(st.error());
  return rec;
}

template <class R>
AsyncResult<R> RunAsync(OmbrixClient& c, const CommandMeta& m, const ParamsBase& p) {
  AsyncResult<R> out;
  R rec{};
  switch (RunAsyncInto(c, m, p, &rec, DescOf<R>(), out.error)) {
    case AsyncOutcome::kOk:
    case AsyncOutcome::kTimedOut:
      out.value = std::move(rec);
      break;
    case AsyncOutcome::kFailed:
      break;
  }
  return out;
}

template <class R>
InvokeResult ToInvoke(base::Result<R> r) {
  InvokeResult out;
  if (r) {
    out.record = std::make_shared<R>(std::move(*r));
  } else {
    out.error = r.error();
  }
  return out;
}

template <class R>
InvokeResult ToInvoke(AsyncResult<R> r) {
  InvokeResult out;
  if (r.value) out.record = std::make_shared<R>(std::move(*r.value));
  out.error = std::move(r.error);
  return out;
}

}  // namespace detail
}  // namespace ombrix
