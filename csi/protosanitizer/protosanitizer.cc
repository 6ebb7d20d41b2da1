/*
 * Renders a protobuf message as JSON text with its secret fields blanked. The message is first
 * encoded through reflection into a JSON tree, the tree is then walked side by side with the
 * message's descriptor to overwrite secret values, and only then is it printed. Both walks must
 * agree on key names, as a field is blanked only where its key is found. The message itself is
 * only read, and it must outlive the object that holds its pointer.
 */
#include "protosanitizer/protosanitizer.h"

#include <fmt/format.h>
#include <google/protobuf/reflection.h>

#include <cmath>
#include <exception>

#include "csi.pb.h"

namespace csi::protosanitizer {
namespace gp = google::protobuf;
namespace {

// Replaces the whole value whatever its type, so a map of secrets becomes this one string and its
// keys vanish as well.
constexpr const char* kStripped = "***stripped***";

// Upper camel case of a declared name, as a record field name: "access_type" -> "AccessType".
std::string camel(const std::string& name) {
  std::string out;
  bool up = true;
  for (char c : name) {
    // Underscores are dropped and only raise the next letter; the case of the other letters is
    // kept.
    if (c == '_') {
      up = true;
      continue;
    }
    out.push_back(up ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c);
    up = false;
  }
  return out;
}

// Numbers pass through double precision, as a decode into plain values does.
nlohmann::json number(double d) {
  // Whole numbers become JSON integers, so 5.0 prints as 5. The bounds lie just inside the 64-bit
  // ranges, because casting a double outside the target range is undefined behaviour; values
  // beyond them, fractions and non-finite values stay doubles.
  if (std::isfinite(d) && std::floor(d) == d) {
    if (d >= -9.2e18 && d <= 9.2e18) return static_cast<std::int64_t>(d);
    if (d > 0 && d < 1.8e19) return static_cast<std::uint64_t>(d);
  }
  return d;
}

// Reads one value of a field: a negative index means a singular field, otherwise it is the
// position in a repeated one. Reflection has separate getters for the two, and using the wrong
// kind is a fatal error in protobuf. Sub-messages go back through EncodeMessage, so the two
// functions recurse together down the tree.
nlohmann::json scalar(const gp::Message& msg, const gp::Reflection* r, const gp::FieldDescriptor* f, int index) {
  bool rep = index >= 0;
  using FD = gp::FieldDescriptor;
  switch (f->cpp_type()) {
    case FD::CPPTYPE_INT32: return number(rep ? r->GetRepeatedInt32(msg, f, index) : r->GetInt32(msg, f));
    case FD::CPPTYPE_INT64:
      // The cast loses precision above 2^53: 9007199254740993 becomes 9007199254740992.
      return number(static_cast<double>(rep ? r->GetRepeatedInt64(msg, f, index) : r->GetInt64(msg, f)));
    case FD::CPPTYPE_UINT32: return number(rep ? r->GetRepeatedUInt32(msg, f, index) : r->GetUInt32(msg, f));
    case FD::CPPTYPE_UINT64:
      return number(static_cast<double>(rep ? r->GetRepeatedUInt64(msg, f, index) : r->GetUInt64(msg, f)));
    case FD::CPPTYPE_DOUBLE: return number(rep ? r->GetRepeatedDouble(msg, f, index) : r->GetDouble(msg, f));
    case FD::CPPTYPE_FLOAT: return number(rep ? r->GetRepeatedFloat(msg, f, index) : r->GetFloat(msg, f));
    case FD::CPPTYPE_BOOL: return rep ? r->GetRepeatedBool(msg, f, index) : r->GetBool(msg, f);
    // Enums are written as their number, not their name, so a value unknown to the schema still
    // has a form.
    case FD::CPPTYPE_ENUM: return number(rep ? r->GetRepeatedEnumValue(msg, f, index) : r->GetEnumValue(msg, f));
    // Fields of type bytes arrive here too and may not be valid UTF-8; render deals with that when
    // it prints.
    case FD::CPPTYPE_STRING: return rep ? r->GetRepeatedString(msg, f, index) : r->GetString(msg, f);
    case FD::CPPTYPE_MESSAGE:
      return EncodeMessage(rep ? r->GetRepeatedMessage(msg, f, index) : r->GetMessage(msg, f));
  }
  return nullptr;
}

// Decides which plain fields are left out: an empty string, false, zero or null. Objects and
// arrays are never empty here; their absence is decided in EncodeMessage by presence or size.
bool isEmpty(const nlohmann::json& v) {
  if (v.is_string()) return v.get_ref<const std::string&>().empty();
  if (v.is_boolean()) return !v.get<bool>();
  if (v.is_number_integer()) return v.get<std::int64_t>() == 0;
  if (v.is_number_unsigned()) return v.get<std::uint64_t>() == 0;
  if (v.is_number_float()) return v.get<double>() == 0.0;
  return v.is_null();
}

}  // namespace

nlohmann::json EncodeMessage(const gp::Message& msg) {
  nlohmann::json out = nlohmann::json::object();
  const gp::Descriptor* d = msg.GetDescriptor();
  const gp::Reflection* r = msg.GetReflection();
  for (int i = 0; i < d->field_count(); ++i) {
    const gp::FieldDescriptor* f = d->field(i);
    // Map fields also count as repeated, so this test has to come before the one for repeated
    // fields, or a map would be written as an array of entries.
    if (f->is_map()) {
      int n = r->FieldSize(msg, f);
      if (n == 0) continue;
      nlohmann::json m = nlohmann::json::object();
      const gp::FieldDescriptor* kf = f->message_type()->map_key();
      const gp::FieldDescriptor* vf = f->message_type()->map_value();
      for (int k = 0; k < n; ++k) {
        const gp::Message& entry = r->GetRepeatedMessage(msg, f, k);
        nlohmann::json key = scalar(entry, entry.GetReflection(), kf, -1);
        // JSON keys must be strings, so a key of another type is printed first: 5 becomes "5" and
        // true becomes "true".
        std::string ks = key.is_string() ? key.get<std::string>() : key.dump();
        m[ks] = scalar(entry, entry.GetReflection(), vf, -1);
      }
      out[f->name()] = std::move(m);
    } else if (f->is_repeated()) {
      int n = r->FieldSize(msg, f);
      if (n == 0) continue;
      nlohmann::json a = nlohmann::json::array();
      // Elements are not tested for emptiness, so zeros and empty strings in a list are kept and
      // positions stay the same.
      for (int k = 0; k < n; ++k) a.push_back(scalar(msg, r, f, k));
      // Only real choice groups are meant: the synthetic group protobuf makes for a proto3
      // optional field gives null here, and such a field is handled by the branches below.
      out[f->name()] = std::move(a);
    } else if (const gp::OneofDescriptor* o = f->real_containing_oneof()) {
      // Presence decides, not the value, so a chosen member is written even when it holds zero or
      // an empty message. At most one member of a group is set, so the group's key is written
      // once. A chosen mount in access_type gives {"AccessType":{"Mount":{...}}}.
      if (!r->HasField(msg, f)) continue;
      nlohmann::json inner = nlohmann::json::object();
      inner[camel(f->name())] = scalar(msg, r, f, -1);
      out[camel(o->name())] = std::move(inner);
    } else if (f->cpp_type() == gp::FieldDescriptor::CPPTYPE_MESSAGE) {
      if (!r->HasField(msg, f)) continue;
      out[f->name()] = scalar(msg, r, f, -1);
    } else {
      nlohmann::json v = scalar(msg, r, f, -1);
      if (isEmpty(v)) continue;
      out[f->name()] = std::move(v);
    }
  }
  return out;
}

// An option that is present but set to false counts as not secret, as does a null field.
bool isCSI1Secret(const gp::FieldDescriptor* field) {
  if (field == nullptr) return false;
  const gp::FieldOptions& opts = field->options();
  return opts.HasExtension(csi::v1::csi_secret) && opts.GetExtension(csi::v1::csi_secret);
}

// Follows the schema rather than the JSON, looking up each declared field by name, so keys without
// a matching field are left untouched. The message argument supplies only the descriptor; its
// contents are not read.
void stripSecrets::strip(nlohmann::json& value, const gp::Message& msg) const {
  if (!value.is_object()) return;
  const gp::Descriptor* d = msg.GetDescriptor();
  for (int i = 0; i < d->field_count(); ++i) {
    const gp::FieldDescriptor* f = d->field(i);
    // Tested before the field's type, so a secret map or sub-message is blanked as a whole and not
    // descended into. A field that was left out stays out, and with an empty test function nothing
    // counts as secret.
    if (isSecretField_ && isSecretField_(f)) {
      if (auto it = value.find(f->name()); it != value.end()) *it = kStripped;
      continue;
    }
    if (f->cpp_type() != gp::FieldDescriptor::CPPTYPE_MESSAGE) continue;
    const gp::Descriptor* sub = gp::DescriptorPool::generated_pool()->FindMessageTypeByName(
        f->message_type()->full_name());
    // Types not compiled into the program are not found in the generated pool, and map entries
    // have no object of their own shape in the JSON; neither is descended into.
    if (sub == nullptr || sub->options().map_entry()) continue;
    // The recursion needs a message of the sub-type, and the default instance serves, owned by the
    // factory.
    const gp::Message* proto = gp::MessageFactory::generated_factory()->GetPrototype(sub);
    if (proto == nullptr) continue;
    auto it = value.find(f->name());
    if (it == value.end()) continue;
    if (it->is_array()) {
      for (auto& elem : *it) strip(elem, *proto);
    } else {
      strip(*it, *proto);
    }
  }
}

// Failures to encode or print come back as text in the result, so a log call does not throw on
// their account. A null message prints as null.
std::string stripSecrets::render(int indent) const {
  const std::string type = msg_ ? msg_->GetTypeName() : "<nil>";
  nlohmann::json value;
  try {
    value = msg_ ? EncodeMessage(*msg_) : nlohmann::json(nullptr);
  } catch (const std::exception& e) {
    return fmt::format("<<json.Marshal *{}: {}>>", type, e.what());
  }
  // Must run between encoding and printing, as the tree still holds the secret values up to here.
  if (msg_) strip(value, *msg_);
  try {
    // Invalid UTF-8 is replaced by U+FFFD; the default handler would throw instead. A negative
    // indent gives one compact line.
    return value.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return fmt::format("<<json.Marshal map: {}>>", e.what());
  }
}

std::string stripSecrets::String() const { return render(-1); }
std::string stripSecrets::Indented(int indent) const { return render(indent); }

}  // namespace csi::protosanitizer
