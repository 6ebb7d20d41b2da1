// Command-line flags in the Go style.
//
//   base::flags::FlagSet fs("tarnwick", base::flags::ErrorHandling::kExitOnError);
//   auto* workers = fs.Int("worker-threads", 10, "Number of worker threads.");
//   std::chrono::nanoseconds resync;
//   fs.DurationVar(&resync, "resync-period", std::chrono::minutes(15), "Resync interval.");
//   fs.Parse(argc, argv);           // exits 0 on -h, 2 on a bad command line
//
// Forms: -name=value, -name value (not for booleans), -name (booleans: true), one or two
// dashes; "--" ends the flags; parsing stops at the first word that is not a flag unless
// interspersed parsing is on. -h, -help and --help print the usage text.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace base::flags {

enum class ErrorHandling {
  kContinueOnError,  // Parse returns the error
  kExitOnError,      // Parse exits: 0 for a help request, 2 for any other error
};

// The error Parse returns when -h/-help was given and no such flag is defined.
const Error& ErrHelp();  // "flag: help requested"

// A flag's value: parses from text and prints as text.
class Value {
 public:
  virtual ~Value() = default;
  virtual Status Set(std::string_view text) = 0;
  virtual std::string String() const = 0;
  // The type word of the usage text ("string", "int", "duration", ...; "" for booleans).
  virtual std::string TypeName() const { return "value"; }
  // Boolean flags take no separate value word.
  virtual bool IsBool() const { return false; }
  // The text of the type's zero value; a default equal to it is not shown in the usage.
  virtual std::string ZeroText() const { return ""; }
  // Quote the default in the usage text (text flags).
  virtual bool QuoteDefault() const { return false; }
};

struct Flag {
  std::string name;
  std::string usage;
  std::string def_value;  // text of the default
  Value* value = nullptr;
  bool changed = false;  // set on the command line or through FlagSet::Set
};

class FlagSet {
 public:
  using Writer = std::function<void(std::string_view)>;

  explicit FlagSet(std::string name, ErrorHandling handling = ErrorHandling::kContinueOnError);
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  const std::string& name() const { return name_; }

  // Registration. The *Var forms write the default into *p and keep p; the others keep the
  // value in storage owned by the set. Registering a name twice is a programming error and
  // aborts with a message.
  void BoolVar(bool* p, std::string_view name, bool def, std::string_view usage);
  void StringVar(std::string* p, std::string_view name, std::string_view def, std::string_view usage);
  void IntVar(int* p, std::string_view name, int def, std::string_view usage);
  void Int64Var(std::int64_t* p, std::string_view name, std::int64_t def, std::string_view usage);
  void UintVar(std::uint64_t* p, std::string_view name, std::uint64_t def, std::string_view usage);
  void Float32Var(float* p, std::string_view name, float def, std::string_view usage);
  void Float64Var(double* p, std::string_view name, double def, std::string_view usage);
  void DurationVar(std::chrono::nanoseconds* p, std::string_view name, std::chrono::nanoseconds def,
                   std::string_view usage);
  // A flag of the caller's own type; the value's current text is the default.
  void Var(Value* value, std::string_view name, std::string_view usage);

  bool* Bool(std::string_view name, bool def, std::string_view usage);
  std::string* String(std::string_view name, std::string_view def, std::string_view usage);
  int* Int(std::string_view name, int def, std::string_view usage);
  std::int64_t* Int64(std::string_view name, std::int64_t def, std::string_view usage);
  std::uint64_t* Uint(std::string_view name, std::uint64_t def, std::string_view usage);
  float* Float32(std::string_view name, float def, std::string_view usage);
  double* Float64(std::string_view name, double def, std::string_view usage);
  std::chrono::nanoseconds* Duration(std::string_view name, std::chrono::nanoseconds def,
                                     std::string_view usage);

  // Parses the words after the program name. With kExitOnError, a failure prints the error
  // and the usage text and exits; otherwise the error comes back (ErrHelp for -h).
  Status Parse(const std::vector<std::string>& args);
  // Parses argv[1..argc).
  Status Parse(int argc, const char* const* argv);
  bool Parsed() const { return parsed_; }
  // The words left after the flags.
  const std::vector<std::string>& Args() const { return args_; }

  // Sets a flag as if given on the command line.
  Status Set(std::string_view name, std::string_view value);
  const Flag* Lookup(std::string_view name) const;
  // True when the flag was set on the command line or through Set.
  bool Changed(std::string_view name) const;
  // Flags in name order: all of them, or only those that were set.
  void VisitAll(const std::function<void(const Flag&)>& fn) const;
  void Visit(const std::function<void(const Flag&)>& fn) const;

  // Go's PrintDefaults layout: "  -name type\n    \tusage (default x)\n" for every flag.
  std::string Defaults() const;
  // "Usage of <name>:\n" followed by Defaults(); or the text of a custom usage function.
  void PrintUsage() const;
  void SetUsage(std::function<void()> usage) { usage_ = std::move(usage); }

  // Where usage text and error lines go (stderr by default). The error line goes to the
  // error writer when one is set, else to the output.
  void SetOutput(Writer w) { out_ = std::move(w); }
  void SetErrorOutput(Writer w) { err_out_ = std::move(w); }
  void Print(std::string_view text) const;

  // Keep parsing after a non-flag word (the words are collected into Args()).
  void SetInterspersed(bool on) { interspersed_ = on; }
  // Maps every flag name, at registration and on the command line (e.g. '_' to '-').
  void SetNormalizeFunc(std::function<std::string(std::string_view)> fn);

 private:
  void Add(std::unique_ptr<Value> owned, Value* value, std::string_view name, std::string_view usage);
  Status Fail(const std::string& msg);
  // Parses one flag at args[i]; advances i. Returns false at the end of the flags.
  Result<bool> ParseOne(const std::vector<std::string>& args, std::size_t& i);
  std::string Normalize(std::string_view name) const;

  std::string name_;
  ErrorHandling handling_;
  std::map<std::string, Flag, std::less<>> flags_;
  std::deque<std::unique_ptr<Value>> values_;
  std::vector<std::shared_ptr<void>> storage_;  // values of the non-Var registrations
  std::vector<std::string> args_;
  bool parsed_ = false;
  bool interspersed_ = false;
  std::function<std::string(std::string_view)> normalize_;
  std::function<void()> usage_;
  Writer out_;
  Writer err_out_;
};

}  // namespace base::flags
