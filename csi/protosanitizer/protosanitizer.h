// Renders CSI messages as JSON for log entries with every secret field blanked.
#pragma once

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

namespace csi::protosanitizer {

using SecretTest = std::function<bool(const google::protobuf::FieldDescriptor*)>;

// A log value: the message (held by reference, never changed) and the secret test. Its text
// is computed only when String() is called, i.e. when a log line holding it is written.
class stripSecrets {
 public:
  stripSecrets(const google::protobuf::Message* msg, SecretTest isSecretField)
      : msg_(msg), isSecretField_(std::move(isSecretField)) {}

  // Compact JSON, keys sorted, secret fields replaced by "***stripped***".
  std::string String() const;
  // The same, indented by `indent` spaces per level.
  std::string Indented(int indent) const;

  // Replaces secret fields of `value` (decoded JSON of a message of msg's schema) in place.
  void strip(nlohmann::json& value, const google::protobuf::Message& msg) const;

 private:
  std::string render(int indent) const;

  const google::protobuf::Message* msg_;
  SecretTest isSecretField_;
};

// True when the field carries the csi_secret option set to true.
bool isCSI1Secret(const google::protobuf::FieldDescriptor* field);

inline stripSecrets StripSecrets(const google::protobuf::Message& msg) {
  return stripSecrets(&msg, isCSI1Secret);
}

// The JSON form used before stripping: declared field names, empty fields left out, choice
// group members under the group's record name, numbers as double-precision values.
nlohmann::json EncodeMessage(const google::protobuf::Message& msg);

}  // namespace csi::protosanitizer
