// Free-form commands: any command by name, with parameters of the caller's choosing.
#pragma once

#include <any>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/error.h"
#include "ombrix/client.h"
#include "ombrix/decode.h"

namespace ombrix {

// Parameters of a free-form command: name -> value of any type. Encoded by their own rules:
// text lists joined with ", ", a text map as name[i].key = value; other types are dropped.
class CustomServiceParams {
 public:
  void SetParam(std::string param, std::any v) { p.insert_or_assign(std::move(param), std::move(v)); }
  void SetParam(std::string param, const char* v) { SetParam(std::move(param), std::any(std::string(v))); }
  // The stored value; found is false for a missing name or one stored with nothing.
  std::pair<std::any, bool> GetParam(const std::string& param) const;
  Values toURLValues() const;

 private:
  std::map<std::string, std::any> p;
};

class CustomServiceIface {
 public:
  virtual ~CustomServiceIface() = default;
};

class CustomService : public CustomServiceIface {
 public:
  explicit CustomService(OmbrixClient* c) : ox(c) {}
  OmbrixClient* ox;

  // Sends `api` (POST, or GET with HTTPGETOnly) and decodes the unwrapped reply into
  // `result`: a reply record, or an ombrix::Any for the generic JSON value.
  template <class T>
  base::Status CustomRequest(std::string_view api, const CustomServiceParams& p, T& result) {
    auto raw = send(api, p);
    if (!raw) return base::Fail(raw.error());
    if constexpr (std::is_same_v<T, Any>) {
      return decodeAny(*raw, result);
    } else {
      return Unmarshal(*raw, result);
    }
  }
  template <class T>
  base::Status CustomPostRequest(std::string_view api, const CustomServiceParams& p, T& result) {
    return CustomRequest(api, p, result);
  }

 private:
  base::Result<std::string> send(std::string_view api, const CustomServiceParams& p);
  static base::Status decodeAny(const std::string& raw, Any& out);
};

}  // namespace ombrix
