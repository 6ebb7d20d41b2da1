/*
 * Parses command-line flags into variables of the program. The typed definition methods store the
 * default through a pointer, wrap the pointer in a small adapter with a common text interface and
 * hand that to Add(), which files it in flags_ under its normalized name. Parse() then calls
 * ParseOne() until the flags end, and a flag that is found passes its text to its adapter's Set().
 * Flags must be defined before Parse() runs, since an unknown name is an error there.
 */
#include "base/flags.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <type_traits>

#include <fmt/format.h>

#include "base/strconv.h"

namespace base::flags {

namespace {

const Error& ErrParse() {
  static const Error e = Error::New("parse error");
  return e;
}
const Error& ErrRange() {
  static const Error e = Error::New("value out of range");
  return e;
}

// Takes just these spellings, so "yes", "tRUE" and the empty string are parse errors.
Result<bool> ParseBool(std::string_view s) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return true;
  }
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return false;
  }
  return Fail(ErrParse());
}

// Integer text with an optional sign and a base prefix (0x, 0o, 0b, or a leading 0 for
// octal), as Go's strconv with base 0 reads it.
template <class T>
Result<T> ParseInteger(std::string_view s) {
  bool neg = false;
  std::string_view d = s;
  if (!d.empty() && (d[0] == '+' || d[0] == '-')) {
    neg = d[0] == '-';
    d.remove_prefix(1);
  }
  if (neg && std::is_unsigned_v<T>) return Fail(ErrParse());
  // An unsigned value takes no sign at all: "+5" is good for an int but not here.
  if (std::is_unsigned_v<T> && !s.empty() && s[0] == '+') return Fail(ErrParse());
  int base = 10;
  if (d.size() >= 2 && d[0] == '0') {
    // Setting this bit lowers an ASCII letter, so "0X1F" works like "0x1f"; digits already have it
    // set and stay as they are.
    char p = static_cast<char>(d[1] | 0x20);
    if (p == 'x') {
      base = 16;
      d.remove_prefix(2);
    } else if (p == 'o') {
      base = 8;
      d.remove_prefix(2);
    } else if (p == 'b') {
      base = 2;
      d.remove_prefix(2);
    } else {
      // "010" is read as "10" in base 8 and gives 8, while "08" fails below on its digit 8. A lone
      // "0" is too short to get here and stays decimal.
      base = 8;
      d.remove_prefix(1);
    }
  }
  // Catches the empty string, a sign alone and a prefix without digits such as "0x".
  if (d.empty()) return Fail(ErrParse());
  unsigned __int128 v = 0;
  // One more than the largest 64-bit value. Pinning v here keeps the next multiplication far
  // inside 128 bits however long the text is.
  const unsigned __int128 limit = static_cast<unsigned __int128>(std::numeric_limits<std::uint64_t>::max()) + 1;
  bool overflow = false;
  for (char c : d) {
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') {
      digit = (c | 0x20) - 'a' + 10;
    } else {
      return Fail(ErrParse());
    }
    // The letters a to f count as digits in any base up to this point, so "1f" without a prefix is
    // turned down here.
    if (digit >= base) return Fail(ErrParse());
    v = v * base + digit;
    // The loop goes on after an overflow so that a bad character further along is still reported
    // as a parse error rather than a range error.
    if (v > limit) overflow = true, v = limit;
  }
  using Wide = unsigned __int128;
  if constexpr (std::is_signed_v<T>) {
    const Wide max = static_cast<Wide>(std::numeric_limits<T>::max());
    // The negative side reaches one further: for a 32-bit int, "-2147483648" passes and
    // "2147483648" is out of range.
    if (overflow || v > max + (neg ? 1 : 0)) return Fail(ErrRange());
    // Negated in 128 bits, because the magnitude of the smallest value does not fit in T.
    if (neg) return static_cast<T>(-static_cast<__int128>(v));
    return static_cast<T>(v);
  } else {
    if (overflow || v > static_cast<Wide>(std::numeric_limits<T>::max())) return Fail(ErrRange());
    return static_cast<T>(v);
  }
}

template <class T>
Result<T> ParseFloating(std::string_view s) {
  // strtod and strtof skip leading white space, so it has to be refused beforehand.
  if (s.empty() || std::isspace(static_cast<unsigned char>(s[0]))) return Fail(ErrParse());
  // The C functions need a terminating null, which a string_view does not promise.
  const std::string text(s);
  char* end = nullptr;
  errno = 0;
  T v;
  if constexpr (std::is_same_v<T, float>) {
    v = std::strtof(text.c_str(), &end);
  } else {
    v = std::strtod(text.c_str(), &end);
  }
  // The whole text must be used up: "1.5x" stops at the x and fails.
  if (end != text.c_str() + text.size()) return Fail(ErrParse());
  // ERANGE is also set for results too close to zero; those are accepted as the tiny value or zero
  // returned. An explicit "inf" sets no error and passes.
  if (errno == ERANGE && std::isinf(v)) return Fail(ErrRange());
  return v;
}

// Writes through a pointer it does not own, so the variable must outlive the flag. IsBool() lets
// ParseOne() accept the flag without a value, and the empty type name keeps a value placeholder
// out of Defaults().
class BoolValue : public Value {
 public:
  explicit BoolValue(bool* p) : p_(p) {}
  Status Set(std::string_view t) override {
    auto v = ParseBool(t);
    if (!v) return Fail(v.error());
    *p_ = *v;
    return Ok();
  }
  std::string String() const override { return *p_ ? "true" : "false"; }
  std::string TypeName() const override { return ""; }
  bool IsBool() const override { return true; }
  std::string ZeroText() const override { return "false"; }

 private:
  bool* p_;
};

// Accepts any text, the empty string included. The default is printed in quotes, which makes
// spaces and control bytes in it visible.
class StringValue : public Value {
 public:
  explicit StringValue(std::string* p) : p_(p) {}
  Status Set(std::string_view t) override {
    p_->assign(t);
    return Ok();
  }
  std::string String() const override { return *p_; }
  std::string TypeName() const override { return "string"; }
  bool QuoteDefault() const override { return true; }

 private:
  std::string* p_;
};

// The type name tells signed from unsigned but not the width, so 32-bit and 64-bit flags both show
// as "int". A failed Set() leaves the variable as it was.
template <class T>
class IntegerValue : public Value {
 public:
  explicit IntegerValue(T* p) : p_(p) {}
  Status Set(std::string_view t) override {
    auto v = ParseInteger<T>(t);
    if (!v) return Fail(v.error());
    *p_ = *v;
    return Ok();
  }
  std::string String() const override { return std::to_string(*p_); }
  std::string TypeName() const override { return std::is_signed_v<T> ? "int" : "uint"; }
  std::string ZeroText() const override { return "0"; }

 private:
  T* p_;
};

template <class T>
class FloatValue : public Value {
 public:
  explicit FloatValue(T* p) : p_(p) {}
  Status Set(std::string_view t) override {
    auto v = ParseFloating<T>(t);
    if (!v) return Fail(v.error());
    *p_ = *v;
    return Ok();
  }
  // Formatting at the variable's own width keeps a float default of 0.1 as "0.1" instead of the
  // longer digits of its double value.
  std::string String() const override { return FormatFloat(*p_, std::is_same_v<T, float> ? 32 : 64); }
  std::string TypeName() const override { return "float"; }
  std::string ZeroText() const override { return "0"; }

 private:
  T* p_;
};

class DurationValue : public Value {
 public:
  explicit DurationValue(std::chrono::nanoseconds* p) : p_(p) {}
  Status Set(std::string_view t) override {
    auto v = ParseDuration(t);
    // Replaces the parser's own message, which would repeat the text that ParseOne() already
    // quotes.
    if (!v) return Fail(ErrParse());
    *p_ = *v;
    return Ok();
  }
  std::string String() const override { return FormatDuration(*p_); }
  std::string TypeName() const override { return "duration"; }
  std::string ZeroText() const override { return "0s"; }

 private:
  std::chrono::nanoseconds* p_;
};

// Repeats after a partial write or an interrupting signal, and drops the rest of the text on any
// other error.
void WriteStderr(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(2, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

// One shared instance, by which Parse() tells a request for help from a real failure.
const Error& ErrHelp() {
  static const Error e = Error::New("flag: help requested");
  return e;
}

FlagSet::FlagSet(std::string name, ErrorHandling handling)
    : name_(std::move(name)), handling_(handling) {}

// Definitions, lookups and parsed arguments all pass through here, so spellings that the function
// maps to one name mean the same flag.
std::string FlagSet::Normalize(std::string_view name) const {
  return normalize_ ? normalize_(name) : std::string(name);
}

// Also renames the flags already defined. If two of them end up with one name, the first in the
// old order is kept. The map is rebuilt, so Flag pointers obtained from Lookup() earlier are no
// longer valid.
void FlagSet::SetNormalizeFunc(std::function<std::string(std::string_view)> fn) {
  normalize_ = std::move(fn);
  std::map<std::string, Flag, std::less<>> renamed;
  for (auto& [name, flag] : flags_) {
    flag.name = Normalize(name);
    renamed.emplace(flag.name, std::move(flag));
  }
  flags_ = std::move(renamed);
}

// With a null `owned` the set keeps only the raw pointer, and the caller must keep the value
// alive. Defining a name twice, after normalization, is a programming error and aborts the
// process.
void FlagSet::Add(std::unique_ptr<Value> owned, Value* value, std::string_view name,
                  std::string_view usage) {
  std::string n = Normalize(name);
  if (flags_.count(n)) {
    WriteStderr(fmt::format("{} flag redefined: {}\n", name_, n));
    std::abort();
  }
  if (owned) values_.push_back(std::move(owned));
  Flag f;
  f.name = n;
  f.usage = std::string(usage);
  // Read now, while the variable still holds its default; later changes do not alter what
  // Defaults() prints.
  f.def_value = value->String();
  f.value = value;
  flags_.emplace(std::move(n), std::move(f));
}

// As in the typed methods that follow, the default is stored before Add(), which reads it back as
// text.
void FlagSet::BoolVar(bool* p, std::string_view name, bool def, std::string_view usage) {
  *p = def;
  auto v = std::make_unique<BoolValue>(p);
  // Taken before v is moved from, since v is null afterwards.
  Value* raw = v.get();
  Add(std::move(v), raw, name, usage);
}

void FlagSet::StringVar(std::string* p, std::string_view name, std::string_view def,
                        std::string_view usage) {
  p->assign(def);
  auto v = std::make_unique<StringValue>(p);
  Value* raw = v.get();
  Add(std::move(v), raw, name, usage);
}

void FlagSet::IntVar(int* p, std::string_view name, int def, std::string_view usage) {
  *p = def;
  auto v = std::make_unique<IntegerValue<int>>(p);
  Value* raw = v.get();
  Add(std::move(v), raw, name, usage);
}

void FlagSet::Int64Var(std::int64_t* p, std::string_view name, std::int64_t def,
                       std::string_view usage) {
  *p = def;
  auto v = std::make_unique<IntegerValue<std::int64_t>>(p);
  Value* raw = v.get();
  Add(std::move(v), raw, name, usage);
}

void FlagSet::UintVar(std::uint64_t* p, std::string_view name, std::uint64_t def,
                      std::string_view usage) {
  *p = def;
  auto v = std::make_unique<IntegerValue<std::uint64_t>>(p);
  Value* raw = v.get();
  Add(std::move(v), raw, name, usage);
}

void FlagSet::Float32Var(float* p, std::string_view name, float def, std::string_view usage) {
  *p = def;
  auto v = std::make_unique<FloatValue<float>>(p);
  Value* raw = v.get();
  Add(std::move(v), raw, name, usage);
}

void FlagSet::Float64Var(double* p, std::string_view name, double def, std::string_view usage) {
  *p = def;
  auto v = std::make_unique<FloatValue<double>>(p);
  Value* raw = v.get();
  Add(std::move(v), raw, name, usage);
}

void FlagSet::DurationVar(std::chrono::nanoseconds* p, std::string_view name,
                          std::chrono::nanoseconds def, std::string_view usage) {
  *p = def;
  auto v = std::make_unique<DurationValue>(p);
  Value* raw = v.get();
  Add(std::move(v), raw, name, usage);
}

void FlagSet::Var(Value* value, std::string_view name, std::string_view usage) {
  Add(nullptr, value, name, usage);
}

namespace {
// Allocates the variable on the heap, so its address stays the same when the storage vector grows.
// shared_ptr<void> remembers the real type's deleter, which lets one vector hold every type.
template <class T, class... A>
T* Own(std::vector<std::shared_ptr<void>>& storage, A&&... a) {
  auto p = std::make_shared<T>(std::forward<A>(a)...);
  storage.push_back(p);
  return p.get();
}
}  // namespace

// This and the similar methods below return a pointer to a variable that storage_ keeps alive; the
// caller must not delete it.
bool* FlagSet::Bool(std::string_view name, bool def, std::string_view usage) {
  bool* p = Own<bool>(storage_);
  BoolVar(p, name, def, usage);
  return p;
}
std::string* FlagSet::String(std::string_view name, std::string_view def, std::string_view usage) {
  std::string* p = Own<std::string>(storage_);
  StringVar(p, name, def, usage);
  return p;
}
int* FlagSet::Int(std::string_view name, int def, std::string_view usage) {
  int* p = Own<int>(storage_);
  IntVar(p, name, def, usage);
  return p;
}
std::int64_t* FlagSet::Int64(std::string_view name, std::int64_t def, std::string_view usage) {
  std::int64_t* p = Own<std::int64_t>(storage_);
  Int64Var(p, name, def, usage);
  return p;
}
std::uint64_t* FlagSet::Uint(std::string_view name, std::uint64_t def, std::string_view usage) {
  std::uint64_t* p = Own<std::uint64_t>(storage_);
  UintVar(p, name, def, usage);
  return p;
}
float* FlagSet::Float32(std::string_view name, float def, std::string_view usage) {
  float* p = Own<float>(storage_);
  Float32Var(p, name, def, usage);
  return p;
}
double* FlagSet::Float64(std::string_view name, double def, std::string_view usage) {
  double* p = Own<double>(storage_);
  Float64Var(p, name, def, usage);
  return p;
}
std::chrono::nanoseconds* FlagSet::Duration(std::string_view name, std::chrono::nanoseconds def,
                                            std::string_view usage) {
  auto* p = Own<std::chrono::nanoseconds>(storage_);
  DurationVar(p, name, def, usage);
  return p;
}

void FlagSet::Print(std::string_view text) const {
  if (out_) {
    out_(text);
  } else {
    WriteStderr(text);
  }
}

// Lists the flags in name order. An int flag "port" with default 80 and usage "listen on `number`"
// gives "  -port number", then on an indented line "listen on number (default 80)".
std::string FlagSet::Defaults() const {
  std::string out;
  for (const auto& [name, flag] : flags_) {
    std::string b = "  -" + flag.name;
    // A name in back quotes in the usage names the value; otherwise the type does.
    std::string usage = flag.usage;
    std::string type = flag.value->TypeName();
    if (auto i = usage.find('`'); i != std::string::npos) {
      if (auto j = usage.find('`', i + 1); j != std::string::npos) {
        type = usage.substr(i + 1, j - i - 1);
        usage = usage.substr(0, i) + type + usage.substr(j + 1);
      }
    }
    if (!type.empty()) b += " " + type;
    // Four characters are the two spaces, the dash and a one-letter name, so only a flag that
    // short and without a value name has its usage on the same line.
    if (b.size() <= 4) {
      b += "\t";
    } else {
      b += "\n    \t";
    }
    for (char c : usage) {
      if (c == '\n') {
        b += "\n    \t";
      } else {
        b.push_back(c);
      }
    }
    // A default equal to the type's zero text, such as "0" or "false", is left out.
    if (flag.def_value != flag.value->ZeroText()) {
      if (flag.value->QuoteDefault()) {
        b += " (default " + Quote(flag.def_value) + ")";
      } else {
        b += " (default " + flag.def_value + ")";
      }
    }
    out += b + "\n";
  }
  return out;
}

void FlagSet::PrintUsage() const {
  if (usage_) {
    usage_();
    return;
  }
  Print(name_.empty() ? std::string("Usage:\n") : "Usage of " + name_ + ":\n");
  Print(Defaults());
}

// Reports the message and the usage before returning the error, so callers need not print it
// again. Inside the class this hides base::Fail, which is why that one is called by its full name.
Status FlagSet::Fail(const std::string& msg) {
  if (err_out_) {
    err_out_(msg + "\n");
  } else {
    Print(msg + "\n");
  }
  PrintUsage();
  return base::Fail(msg);
}

// Handles one argument, or two when a flag takes its value from the next one. True means go on;
// false means the flags have ended, with `i` at the first argument not yet consumed; an error
// stops the parse.
Result<bool> FlagSet::ParseOne(const std::vector<std::string>& args, std::size_t& i) {
  if (i >= args.size()) return false;
  const std::string& s = args[i];
  // The empty string and a lone "-" count as positional arguments.
  if (s.size() < 2 || s[0] != '-') {
    // `i` stays put, so Parse() collects this argument together with the rest.
    if (!interspersed_) return false;
    args_.push_back(s);
    ++i;
    return true;
  }
  std::size_t minuses = 1;
  if (s[1] == '-') {
    minuses = 2;
    if (s.size() == 2) {  // "--" ends the flags
      ++i;
      return false;
    }
  }
  std::string_view name = std::string_view(s).substr(minuses);
  // Refuses forms such as "---x", "-=v" and "--=v".
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    auto st = Fail("bad flag syntax: " + s);
    return std::unexpected(st.error());
  }
  ++i;
  bool has_value = false;
  std::string_view value;
  // Splits at the first '=', so "-a=b=c" has the value "b=c", and "-a=" has an empty value that
  // still counts as given.
  if (auto eq = name.find('='); eq != std::string_view::npos) {
    value = name.substr(eq + 1);
    name = name.substr(0, eq);
    has_value = true;
  }
  const std::string key = Normalize(name);
  auto it = flags_.find(key);
  if (it == flags_.end()) {
    // Checked only after the lookup, so a program may define its own "help" or "h" flag.
    if (key == "help" || key == "h") {
      PrintUsage();
      return std::unexpected(ErrHelp());
    }
    auto st = Fail("flag provided but not defined: -" + std::string(name));
    return std::unexpected(st.error());
  }
  Flag& flag = it->second;
  // A boolean flag does not take the next argument: in "-v false" the word "false" is left as a
  // positional argument. Turning it off needs "-v=false".
  if (flag.value->IsBool()) {
    if (has_value) {
      if (auto st = flag.value->Set(value); !st) {
        auto f = Fail(fmt::format("invalid boolean value {} for -{}: {}", Quote(value), name,
                                  st.error().Message()));
        return std::unexpected(f.error());
      }
    } else if (auto st = flag.value->Set("true"); !st) {
      auto f = Fail(fmt::format("invalid boolean flag {}: {}", name, st.error().Message()));
      return std::unexpected(f.error());
    }
  } else {
    // The next argument is taken whatever it looks like, so "-n -5" sets n to -5.
    if (!has_value && i < args.size()) {
      value = args[i++];
      has_value = true;
    }
    if (!has_value) {
      auto f = Fail("flag needs an argument: -" + std::string(name));
      return std::unexpected(f.error());
    }
    if (auto st = flag.value->Set(value); !st) {
      auto f = Fail(fmt::format("invalid value {} for flag -{}: {}", Quote(value), name,
                                st.error().Message()));
      return std::unexpected(f.error());
    }
  }
  // Reached only when Set() succeeded, so a rejected value does not mark the flag as changed.
  flag.changed = true;
  return true;
}

// Starts with an empty positional list, but values and changed marks from an earlier parse remain.
// On an error, flags before the bad one keep their new values.
Status FlagSet::Parse(const std::vector<std::string>& args) {
  parsed_ = true;
  args_.clear();
  std::size_t i = 0;
  for (;;) {
    auto seen = ParseOne(args, i);
    if (seen && *seen) continue;
    if (seen) break;
    if (handling_ == ErrorHandling::kExitOnError) {
      std::exit(seen.error().SameAs(ErrHelp()) ? 0 : 2);
    }
    return base::Fail(seen.error());
  }
  // With interspersed arguments and a boolean v, {"a", "-v", "--", "-x"} has already put "a" in
  // args_, and this adds "-x" behind it.
  args_.insert(args_.end(), args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Ok();
}

Status FlagSet::Parse(int argc, const char* const* argv) {
  std::vector<std::string> args;
  // Skips argv[0], the program's name.
  for (int k = 1; k < argc; ++k) args.emplace_back(argv[k]);
  return Parse(args);
}

// Sets a flag from code. Unlike a failure in ParseOne(), one here prints nothing and just returns
// the error.
Status FlagSet::Set(std::string_view name, std::string_view value) {
  auto it = flags_.find(Normalize(name));
  if (it == flags_.end()) return base::Fail("no such flag -" + std::string(name));
  if (auto st = it->second.value->Set(value); !st) return st;
  it->second.changed = true;
  return Ok();
}

// The pointer refers into flags_, whose entries do not move when further flags are added.
const Flag* FlagSet::Lookup(std::string_view name) const {
  auto it = flags_.find(Normalize(name));
  return it == flags_.end() ? nullptr : &it->second;
}

// False for an unknown name as well. A flag explicitly set to its default value counts as changed.
bool FlagSet::Changed(std::string_view name) const {
  const Flag* f = Lookup(name);
  return f && f->changed;
}

void FlagSet::VisitAll(const std::function<void(const Flag&)>& fn) const {
  for (const auto& [name, flag] : flags_) fn(flag);
}

void FlagSet::Visit(const std::function<void(const Flag&)>& fn) const {
  for (const auto& [name, flag] : flags_) {
    if (flag.changed) fn(flag);
  }
}

}  // namespace base::flags
