/*
 * Builds the connection settings for a Kubernetes API server, either from a kubeconfig or from the
 * service account files inside a pod. BuildConfigFromFlags picks the source: an empty path means
 * in-cluster, any other path is loaded and parsed. ParseKubeconfig reads the text as JSON or
 * through the small YAML reader, then follows the context by name to its cluster and user. The
 * reader reports bad input by throwing, and ParseKubeconfig turns a std::exception into an error
 * result. RateLimiterFor works separately, on a finished config.
 */
#include "kube/config.h"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "base/build_info.h"
#include "kube/meta.h"

// Provided by glibc: the program's name without its directory part.
extern char* program_invocation_short_name;

namespace kube {
namespace {

constexpr const char* kServiceAccountDir = "/var/run/secrets/kubernetes.io/serviceaccount";

base::Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Fail(fmt::format("open {}: cannot read file", path));
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Whitespace is dropped first, so data wrapped over several lines decodes too. EVP_DecodeBlock
// yields three bytes for every four characters and counts padding as zero bytes, so the padding is
// cut off by hand: "TQ==" gives n = 3 and pad = 2, leaving the single byte "M". Empty input
// decodes to an empty string.
base::Result<std::string> Base64Decode(std::string_view in) {
  std::string clean;
  for (char c : in)
    if (!std::isspace(static_cast<unsigned char>(c))) clean.push_back(c);
  if (clean.size() % 4 != 0) return base::Fail("illegal base64 data");
  std::string out(clean.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(clean.data()),
                          static_cast<int>(clean.size()));
  if (n < 0) return base::Fail("illegal base64 data");
  size_t pad = 0;
  if (!clean.empty() && clean.back() == '=') ++pad;
  if (clean.size() > 1 && clean[clean.size() - 2] == '=') ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

// ---- A small YAML reader for the block style kubeconfig files use ----

struct Line {
  // Column of the first character of the text. Sequence rewrites it when content follows a dash on
  // the same line.
  int indent;
  std::string text;
  // Counted from 1 in the source text. The index in lines_ can't serve for messages because blank
  // and comment lines are not stored.
  int number;
};

// A '#' starts a comment only outside quotes and at the start of the line or after whitespace, so
// "a#b" stays whole. A doubled '' inside single quotes flips the state twice and so leaves it
// unchanged.
std::string StripComment(const std::string& s) {
  bool sq = false, dq = false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '\'' && !dq) sq = !sq;
    else if (c == '"' && !sq && (i == 0 || s[i - 1] != '\\')) dq = !dq;
    else if (c == '#' && !sq && !dq && (i == 0 || std::isspace(static_cast<unsigned char>(s[i - 1]))))
      return s.substr(0, i);
  }
  return s;
}

std::string Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

// Recursive descent over a flat list of lines. The constructor stores the lines that carry
// content, and Node chooses between sequence, mapping and scalar from the text of the current
// line. The index i is passed by reference through all levels; each level moves it past the lines
// it consumes and returns at the first line that isn't its own. Nesting is decided by comparing
// indents.
class Yaml {
 public:
  explicit Yaml(std::string_view text) {
    std::istringstream in{std::string(text)};
    std::string raw;
    int n = 0;
    while (std::getline(in, raw)) {
      ++n;
      // getline leaves the carriage return of a CRLF file in place.
      if (!raw.empty() && raw.back() == '\r') raw.pop_back();
      // Rejects a line whose first character after any spaces is a tab, since a tab has no fixed
      // width to compare indents by. Lines of whitespace alone are exempt, and so are tabs further
      // along.
      if (raw.find('\t') != std::string::npos && Trim(raw).size() && raw.find_first_not_of(" \t") != std::string::npos &&
          raw[raw.find_first_not_of(' ')] == '\t')
        throw DecodeError(fmt::format("line {}: tabs are not allowed for indentation", n));
      std::string s = StripComment(raw);
      std::string t = Trim(s);
      if (t.empty() || t == "---" || t == "...") continue;
      // A position always exists, because a line that is empty after trimming was skipped above.
      int indent = static_cast<int>(s.find_first_not_of(' '));
      lines_.push_back({indent, t, n});
    }
  }

  Json Parse() {
    // Text without content counts as an empty mapping, so ParseKubeconfig complains about the
    // context and not about the syntax.
    if (lines_.empty()) return Json::object();
    size_t i = 0;
    Json v = Node(i, lines_[0].indent);
    // The root node stops at a line it can't own, for example one indented less than the first
    // line. Without this check the rest of the text would be ignored silently.
    if (i != lines_.size())
      throw DecodeError(fmt::format("line {}: unexpected indentation", lines_[i].number));
    return v;
  }

 private:
  // The dash must stand alone or be followed by a space, so "-x" is ordinary text.
  static bool IsItem(const std::string& t) { return t == "-" || t.rfind("- ", 0) == 0; }

  Json Node(size_t& i, int indent) {
    if (IsItem(lines_[i].text)) return Sequence(i, indent);
    // Flow collections are tested before the colon, since "{a: b}" contains one but is a single
    // value.
    if (lines_[i].text[0] == '{' || lines_[i].text[0] == '[' ||
        lines_[i].text.find(':') == std::string::npos) {
      Json v = Scalar(lines_[i].text, lines_[i].number);
      ++i;
      return v;
    }
    return Mapping(i, indent);
  }

  Json Sequence(size_t& i, int indent) {
    Json arr = Json::array();
    while (i < lines_.size() && lines_[i].indent == indent && IsItem(lines_[i].text)) {
      std::string rest = Trim(std::string_view(lines_[i].text).substr(1));
      if (rest.empty()) {
        ++i;
        // A bare dash takes the deeper block beneath it, or null when none follows.
        if (i < lines_.size() && lines_[i].indent > indent) arr.push_back(Node(i, lines_[i].indent));
        else arr.push_back(nullptr);
        continue;
      }
      // "- key: value" opens a mapping whose keys line up with "key".
      int off = static_cast<int>(lines_[i].text.find(rest));
      // Rewriting the line in place lets Node treat it as an ordinary one. For "- name: a" at
      // indent 2, off is 2 and the line becomes "name: a" at indent 4, so a following line at
      // column 4 joins the same mapping.
      lines_[i].indent = indent + off;
      lines_[i].text = rest;
      arr.push_back(Node(i, lines_[i].indent));
    }
    return arr;
  }

  Json Mapping(size_t& i, int indent) {
    Json obj = Json::object();
    while (i < lines_.size() && lines_[i].indent == indent && !IsItem(lines_[i].text)) {
      // The reference stays valid after ++i, because parsing edits entries of lines_ but neither
      // adds nor removes any.
      const Line& l = lines_[i];
      auto [key, value] = SplitKey(l);
      ++i;
      if (!value.empty()) {
        // Assignment means that a repeated key keeps its last value.
        obj[key] = Scalar(value, l.number);
      } else if (i < lines_.size() &&
                 (lines_[i].indent > indent ||
                  (lines_[i].indent == indent && IsItem(lines_[i].text)))) {
        // The nested block is either deeper or a list at the key's own indent, as in "contexts:"
        // followed by "- context:" in the same column.
        obj[key] = Node(i, lines_[i].indent);
      } else {
        obj[key] = nullptr;
      }
    }
    // A deeper line left over here follows a key that already has its value, so it belongs to
    // nothing.
    if (i < lines_.size() && lines_[i].indent > indent)
      throw DecodeError(fmt::format("line {}: unexpected indentation", lines_[i].number));
    return obj;
  }

  static std::pair<std::string, std::string> SplitKey(const Line& l) {
    const std::string& t = l.text;
    size_t pos;
    std::string key;
    if (t[0] == '"' || t[0] == '\'') {
      size_t end = t.find(t[0], 1);
      if (end == std::string::npos) throw DecodeError(fmt::format("line {}: unterminated key", l.number));
      key = t.substr(1, end - 1);
      // Searching from the closing quote lets a quoted key contain colons.
      pos = t.find(':', end);
    } else {
      pos = t.find(": ");
      if (pos == std::string::npos && t.back() == ':') pos = t.size() - 1;
      if (pos != std::string::npos) key = Trim(t.substr(0, pos));
    }
    if (pos == std::string::npos) throw DecodeError(fmt::format("line {}: expected a key", l.number));
    return {key, Trim(t.substr(pos + 1))};
  }

  static Json Scalar(const std::string& v, int number) {
    if (v.empty()) return nullptr;
    if (v[0] == '{' || v[0] == '[') {
      size_t pos = 0;
      Json j = Flow(v, pos, number);
      while (pos < v.size() && std::isspace(static_cast<unsigned char>(v[pos]))) ++pos;
      if (pos != v.size()) throw DecodeError(fmt::format("line {}: bad flow value", number));
      return j;
    }
    if (v[0] == '"') {
      // Double-quoted text follows JSON's escape rules. With exceptions turned off, bad input
      // gives a discarded value, which fails the is_string check.
      Json j = Json::parse(v, nullptr, false);
      if (!j.is_string()) throw DecodeError(fmt::format("line {}: bad quoted text", number));
      return j;
    }
    if (v[0] == '\'') {
      if (v.size() < 2 || v.back() != '\'') throw DecodeError(fmt::format("line {}: bad quoted text", number));
      std::string out;
      for (size_t i = 1; i + 1 < v.size(); ++i) {
        out.push_back(v[i]);
        // A doubled quote stands for one: after the first is copied the second is skipped, so
        // 'it''s' becomes it's.
        if (v[i] == '\'' && v[i + 1] == '\'') ++i;
      }
      return out;
    }
    if (v == "true" || v == "True") return true;
    if (v == "false" || v == "False") return false;
    if (v == "null" || v == "~") return nullptr;
    // Numbers are not converted, so a name or token made of digits, such as 0123, keeps its exact
    // spelling.
    return v;
  }

  // A flow collection ({a: b, c: [d]}) on one line.
  static Json Flow(const std::string& v, size_t& pos, int number) {
    auto skip = [&] {
      while (pos < v.size() && std::isspace(static_cast<unsigned char>(v[pos]))) ++pos;
    };
    // This always throws; the Json return type only lets callers write "return fail()".
    auto fail = [&]() -> Json { throw DecodeError(fmt::format("line {}: bad flow value", number)); };
    skip();
    if (pos >= v.size()) return fail();
    char open = v[pos];
    if (open == '{' || open == '[') {
      char close = open == '{' ? '}' : ']';
      Json out = open == '{' ? Json::object() : Json::array();
      ++pos;
      skip();
      // An empty collection needs its own exit, since the loop below starts by reading an element.
      if (pos < v.size() && v[pos] == close) {
        ++pos;
        return out;
      }
      while (true) {
        if (open == '{') {
          // Keys go through the same reader as values, so they may be quoted, but one that reads
          // as true or null is no string and is refused.
          Json key = Flow(v, pos, number);
          if (!key.is_string()) return fail();
          skip();
          if (pos >= v.size() || v[pos] != ':') return fail();
          ++pos;
          out[key.get<std::string>()] = Flow(v, pos, number);
        } else {
          out.push_back(Flow(v, pos, number));
        }
        skip();
        if (pos < v.size() && v[pos] == ',') {
          ++pos;
          continue;
        }
        if (pos < v.size() && v[pos] == close) {
          ++pos;
          return out;
        }
        return fail();
      }
    }
    // The start includes an opening quote because Scalar does the unquoting.
    size_t start = pos;
    if (open == '"' || open == '\'') {
      ++pos;
      while (pos < v.size() && v[pos] != open) pos += (open == '"' && v[pos] == '\\') ? 2 : 1;
      // A backslash as the last character moves pos two steps and past the end, hence >= and not
      // ==.
      if (pos >= v.size()) return fail();
      ++pos;
      return Scalar(v.substr(start, pos - start), number);
    }
    while (pos < v.size() && v[pos] != ',' && v[pos] != '}' && v[pos] != ']' &&
           !(v[pos] == ':' && (pos + 1 == v.size() || v[pos + 1] == ' ')))
      ++pos;
    return Scalar(Trim(v.substr(start, pos - start)), number);
  }

  std::vector<Line> lines_;
};

// Looks up an entry such as {name: x, cluster: {...}} in a top-level list and returns its member
// object. The first entry with the name decides, even if its member is missing. Null covers a
// missing list, an unknown name and a member that is no object. The result points into root, which
// must outlive it.
const Json* Named(const Json& root, const char* list, const std::string& name, const char* member) {
  const Json* arr = Member(root, list);
  if (!arr || !arr->is_array()) return nullptr;
  for (const auto& e : *arr) {
    if (e.is_object() && e.value("name", "") == name) {
      const Json* m = Member(e, member);
      return m && m->is_object() ? m : nullptr;
    }
  }
  return nullptr;
}

// Relative paths count from the kubeconfig's directory, not from the working directory. An empty
// path stays empty, so an unset option is not turned into a directory.
std::string Resolve(const std::string& dir, const std::string& path) {
  if (path.empty() || path[0] == '/' || dir.empty()) return path;
  return dir + "/" + path;
}

}  // namespace

std::string DefaultUserAgent() {
  const char* prog = program_invocation_short_name;
  return base::build::UserAgent(prog ? prog : "");
}

RestConfig AddUserAgent(const RestConfig& config, std::string_view name) {
  RestConfig c = config;
  // The default is filled in before the suffix is added; otherwise an empty agent would end up as
  // just "/name".
  c.user_agent = (c.user_agent.empty() ? DefaultUserAgent() : c.user_agent) + "/" + std::string(name);
  return c;
}

// A null pointer inside a successful result means no rate limiter. A limiter already in the config
// wins over the numbers; without one, a negative qps gives null, 0 selects 5 per second with a
// burst of 10, and a positive qps requires a positive burst.
base::Result<std::shared_ptr<RequestRateLimiter>> RateLimiterFor(const RestConfig& config) {
  if (config.rate_limiter) return config.rate_limiter;
  auto clock = config.clock ? config.clock : RealClock();
  // NaN needs its own test because every comparison with it is false, and it would otherwise reach
  // the token bucket as a rate.
  if (std::isnan(config.qps) || config.qps < 0) return std::shared_ptr<RequestRateLimiter>();
  if (config.qps == 0) return std::shared_ptr<RequestRateLimiter>(std::make_shared<TokenBucket>(5, 10, clock));
  if (config.burst <= 0)
    return base::Fail(
        "burst is required to be greater than 0 when RateLimiter is not set and QPS is set to "
        "greater than 0");
  return std::shared_ptr<RequestRateLimiter>(
      std::make_shared<TokenBucket>(config.qps, config.burst, clock));
}

base::Result<RestConfig> ParseKubeconfig(std::string_view text, const std::string& dir,
                                         std::string_view context_name) {
  Json root;
  try {
    std::string t = Trim(text);
    // JSON may spread one object over many lines, which the YAML reader's one-line flow syntax
    // couldn't take.
    root = (!t.empty() && t[0] == '{') ? Json::parse(t) : Yaml(text).Parse();
  } catch (const std::exception& e) {
    return base::Fail(fmt::format("error loading config: {}", e.what()));
  }
  if (!root.is_object()) return base::Fail("error loading config: not a kubeconfig document");
  // Reading the members can throw as well, for example when an entry's name is not a string.
  try {
    std::string ctx_name(context_name);
    if (ctx_name.empty()) ctx_name = GetString(root, "current-context");
    if (ctx_name.empty()) return base::Fail("invalid configuration: no current context is set");
    const Json* ctx = Named(root, "contexts", ctx_name, "context");
    if (!ctx) return base::Fail(fmt::format("context was not found for specified context: {}", ctx_name));
    std::string cluster_name = GetString(*ctx, "cluster");
    std::string user_name = GetString(*ctx, "user");
    const Json* cluster = Named(root, "clusters", cluster_name, "cluster");
    if (!cluster)
      return base::Fail(fmt::format("cluster has no server defined: cluster \"{}\" not found", cluster_name));
    RestConfig c;
    c.namespace_ = GetString(*ctx, "namespace");
    c.host = GetString(*cluster, "server");
    if (c.host.empty()) return base::Fail("invalid configuration: no server found for cluster \"" + cluster_name + "\"");
    c.tls.insecure = GetOptBool(*cluster, "insecure-skip-tls-verify").value_or(false);
    c.tls.ca_file = Resolve(dir, GetString(*cluster, "certificate-authority"));
    // Inline data is stored next to the file path; no choice between the two is made here.
    if (auto d = GetOptString(*cluster, "certificate-authority-data")) {
      auto dec = Base64Decode(*d);
      if (!dec) return base::Fail("certificate-authority-data: " + dec.error().Message());
      c.tls.ca_data = *dec;
    }
    if (const Json* user = Named(root, "users", user_name, "user")) {
      c.bearer_token = GetString(*user, "token");
      c.bearer_token_file = Resolve(dir, GetString(*user, "tokenFile"));
      c.username = GetString(*user, "username");
      c.password = GetString(*user, "password");
      c.tls.cert_file = Resolve(dir, GetString(*user, "client-certificate"));
      c.tls.key_file = Resolve(dir, GetString(*user, "client-key"));
      if (auto d = GetOptString(*user, "client-certificate-data")) {
        auto dec = Base64Decode(*d);
        if (!dec) return base::Fail("client-certificate-data: " + dec.error().Message());
        c.tls.cert_data = *dec;
      }
      if (auto d = GetOptString(*user, "client-key-data")) {
        auto dec = Base64Decode(*d);
        if (!dec) return base::Fail("client-key-data: " + dec.error().Message());
        c.tls.key_data = *dec;
      }
    } else if (!user_name.empty()) {
      // A context that names no user is accepted and leaves the credentials empty, but a name that
      // can't be resolved is an error.
      return base::Fail(fmt::format("user \"{}\" not found in kubeconfig", user_name));
    }
    if (c.tls.insecure && (!c.tls.ca_file.empty() || !c.tls.ca_data.empty()))
      return base::Fail(
          "specifying a root certificates file with the insecure flag is not allowed");
    return c;
  } catch (const std::exception& e) {
    return base::Fail(fmt::format("error loading config: {}", e.what()));
  }
}

base::Result<RestConfig> LoadKubeconfig(const std::string& path, std::string_view context) {
  auto text = ReadFile(path);
  if (!text) return base::Fail(fmt::format("stat {}: no such file or directory", path));
  auto slash = path.rfind('/');
  // For "/etc/kube/config" this is "/etc/kube", so a relative "ca.crt" in the file resolves to
  // "/etc/kube/ca.crt".
  std::string dir = slash == std::string::npos ? "" : path.substr(0, slash);
  auto c = ParseKubeconfig(*text, dir, context);
  if (!c) return base::Fail(base::Error::Wrap(path, c.error()));
  return c;
}

base::Result<RestConfig> InClusterConfigFrom(
    const std::function<std::optional<std::string>(const char*)>& getenv,
    const std::string& sa_dir) {
  auto host = getenv("KUBERNETES_SERVICE_HOST");
  auto port = getenv("KUBERNETES_SERVICE_PORT");
  if (!host || host->empty() || !port || port->empty())
    return base::Fail(
        "unable to load in-cluster configuration, KUBERNETES_SERVICE_HOST and "
        "KUBERNETES_SERVICE_PORT must be defined");
  RestConfig c;
  std::string h = host->find(':') != std::string::npos ? "[" + *host + "]" : *host;
  c.host = "https://" + h + ":" + *port;
  c.bearer_token_file = sa_dir + "/token";
  // The token is required, whereas the CA certificate and the namespace below are optional. Both
  // the token's path and its present content are kept in the config.
  auto token = ReadFile(c.bearer_token_file);
  if (!token) return base::Fail(token.error());
  c.bearer_token = Trim(*token);
  if (ReadFile(sa_dir + "/ca.crt")) c.tls.ca_file = sa_dir + "/ca.crt";
  if (auto ns = ReadFile(sa_dir + "/namespace")) c.namespace_ = Trim(*ns);
  return c;
}

base::Result<RestConfig> InClusterConfig() {
  return InClusterConfigFrom(
      [](const char* name) -> std::optional<std::string> {
        const char* v = std::getenv(name);
        if (!v) return std::nullopt;
        return std::string(v);
      },
      kServiceAccountDir);
}

base::Result<RestConfig> BuildConfigFromFlags(const std::string& kubeconfig_path) {
  if (kubeconfig_path.empty()) {
    auto c = InClusterConfig();
    if (!c) {
      // The hint is added to the message, and the first error stays attached as the cause.
      return base::Fail(base::Error::WithCause(
          c.error().Message() + "; outside a cluster, name a kubeconfig file with --kubeconfig", c.error()));
    }
    return c;
  }
  auto c = LoadKubeconfig(kubeconfig_path);
  if (!c) return base::Fail(base::Error::WithCause("kubeconfig: " + c.error().Message(), c.error()));
  return c;
}

}  // namespace kube
