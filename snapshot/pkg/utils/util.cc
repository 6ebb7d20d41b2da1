/*
 * Builds store keys, answers yes-or-no questions about snapshot objects, sends JSON Patch requests
 * and works out which secret a snapshot class points to. Objects enter a Store through
 * StoreObjectUpdate, which compares resource versions inside Store::Mutate under the store's mutex
 * and reports a displaced object through Store::Replaced once that lock is released. Patches go
 * from a list of PatchOp through EncodePatch to the clientset. The secret lookup first checks the
 * class parameters, then expands and validates the namespace template, and last the name template.
 * Apart from Store and its map, the functions here keep no state between calls.
 */
#include "snapshot/pkg/utils/util.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <set>

#include "base/log.h"
#include "base/strconv.h"
#include "kube/json_text.h"

namespace tarnwick::utils {

base::Error newControllerUpdateError(const std::string& what, const std::string& reason) {
  return base::Error::New(fmt::format("{} {} on API server: {}", "tarnwick failed to update", what, reason));
}

std::string SnapshotKey(const v1::VolumeSnapshot& s) {
  return s.metadata.namespace_ + "/" + s.metadata.name;
}

// Has the same form as SnapshotKey, so a reference and the snapshot it names give equal keys.
std::string SnapshotRefKey(const meta::ObjectReference& ref) { return ref.namespace_ + "/" + ref.name; }

// Built from the UID and not the name, so repeated calls for one snapshot agree, while a snapshot
// recreated under the same name gets another content name. UID "12ab" gives "snapcontent-12ab".
std::string GetDynamicSnapshotContentNameForSnapshot(const v1::VolumeSnapshot& s) {
  return DynamicContentPrefix + s.metadata.uid;
}

bool ContainsString(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// Drops each occurrence of s, keeps the order of the rest and leaves the input list as it was.
std::vector<std::string> RemoveString(const std::vector<std::string>& list, const std::string& s) {
  std::vector<std::string> out;
  for (const auto& item : list) {
    if (item != s) out.push_back(item);
  }
  return out;
}

bool MapContainsKey(const std::map<std::string, std::string>& m, const std::string& key) {
  return m.contains(key);
}

// A missing status, a missing name and an empty name all count as not set.
bool IsBoundVolumeSnapshotContentNameSet(const v1::VolumeSnapshot& s) {
  return s.status && s.status->boundVolumeSnapshotContentName &&
         !s.status->boundVolumeSnapshotContentName->empty();
}

// An unset readyToUse reads as not ready.
bool IsSnapshotReady(const v1::VolumeSnapshot& s) {
  return s.status && s.status->readyToUse && *s.status->readyToUse;
}

bool IsSnapshotCreated(const v1::VolumeSnapshot& s) { return s.status && s.status->creationTime; }

// Needs the deletion timestamp and at least one of the two finalizers. Once both finalizers are
// gone the answer is false, even though the timestamp is still set.
bool IsSnapshotDeletionCandidate(const v1::VolumeSnapshot& s) {
  return s.metadata.deletionTimestamp &&
         (ContainsString(s.metadata.finalizers, VolumeSnapshotAsSourceFinalizer) ||
          ContainsString(s.metadata.finalizers, VolumeSnapshotBoundFinalizer));
}

// The UID is compared as well, so a content that refers to a deleted snapshot does not match a new
// one with the same namespace and name.
bool IsVolumeSnapshotRefSet(const v1::VolumeSnapshot& s, const v1::VolumeSnapshotContent& c) {
  const auto& ref = c.spec.volumeSnapshotRef;
  return ref.name == s.metadata.name && ref.namespace_ == s.metadata.namespace_ &&
         ref.uid == s.metadata.uid;
}

// Objects under deletion are left out here and in the two checks below, because Kubernetes does
// not accept new finalizers once a deletion timestamp is set.
bool NeedToAddContentFinalizer(const v1::VolumeSnapshotContent& c) {
  return !c.metadata.deletionTimestamp &&
         !ContainsString(c.metadata.finalizers, VolumeSnapshotContentFinalizer);
}

bool NeedToAddSnapshotAsSourceFinalizer(const v1::VolumeSnapshot& s) {
  return !s.metadata.deletionTimestamp &&
         !ContainsString(s.metadata.finalizers, VolumeSnapshotAsSourceFinalizer);
}

// Unlike the as-source check, this also waits until the status names a bound content.
bool NeedToAddSnapshotBoundFinalizer(const v1::VolumeSnapshot& s) {
  return !s.metadata.deletionTimestamp &&
         !ContainsString(s.metadata.finalizers, VolumeSnapshotBoundFinalizer) &&
         IsBoundVolumeSnapshotContentNameSet(s);
}

// Only the exact text "true" counts; "True" or "1" does not.
bool IsDefaultAnnotation(const meta::ObjectMeta& m) {
  auto it = m.annotations.find(IsDefaultSnapshotClassAnnotation);
  return it != m.annotations.end() && it->second == "true";
}

std::string GetSnapshotStatusForLogging(const v1::VolumeSnapshot& s) {
  std::string bound;
  bool ready = false;
  if (s.status) {
    bound = s.status->boundVolumeSnapshotContentName.value_or("");
    ready = s.status->readyToUse.value_or(false);
  }
  return fmt::format("bound to: {}, Completed: {}", base::Quote(bound), ready);
}

// --- Patches ---------------------------------------------------------------------------

std::string EncodePatch(const std::vector<PatchOp>& patch) {
  // Written straight, as the tree below writes it; a text that is not UTF-8 goes that way.
  kube::JsonWriter w;
  // A starting guess of 128 bytes per operation; the string still grows when paths or values are
  // longer.
  w.out.reserve(128 * patch.size());
  w.out += '[';
  // Stops at the first text the writer rejects, since the partial output is thrown away then.
  for (std::size_t i = 0; i < patch.size() && w.ok; ++i) {
    const PatchOp& op = patch[i];
    if (i > 0) w.out += ',';
    w.out += '{';
    w.Key("op");
    w.String(op.Op);
    w.Key("path");
    w.String(op.Path);
    // An absent Value leaves the key out altogether, while a Value that holds JSON null is still
    // written.
    if (op.Value) {
      w.Key("value");
      w.out += op.Value->dump();
    }
    w.out += '}';
  }
  w.out += ']';
  // The explicit move is needed because out is a member of w, and a return moves by itself only
  // for a whole local variable.
  if (w.ok) return std::move(w.out);
  // Starts again from patch; nothing written to w.out is reused.
  meta::Json doc = meta::Json::array();
  for (const auto& op : patch) {
    meta::Json o = meta::Json::object();
    o["op"] = op.Op;
    o["path"] = op.Path;
    if (op.Value) o["value"] = *op.Value;
    doc.push_back(std::move(o));
  }
  return doc.dump();
}

// Each input character is translated once, so the "~" of an inserted "~1" is not escaped again.
// "a/b~c" becomes "a~1b~0c".
std::string EscapeJSONPointer(const std::string& segment) {
  std::string out;
  for (char c : segment) {
    if (c == '~') out += "~0";
    else if (c == '/') out += "~1";
    else out += c;
  }
  return out;
}

// Only the namespace and name of existing are used. Its other fields are neither sent nor
// compared, so a precondition such as a resource version test has to be an operation in patch.
base::Result<v1::VolumeSnapshot> PatchVolumeSnapshot(const v1::VolumeSnapshot& existing,
                                                     const std::vector<PatchOp>& patch,
                                                     clientset::Interface& client,
                                                     const std::vector<std::string>& subresources) {
  std::string data = EncodePatch(patch);
  return client.SnapshotV1()
      .VolumeSnapshots(existing.metadata.namespace_)
      ->Patch(base::Context::Background(), existing.metadata.name, clientset::JSONPatchType, data, {},
              subresources);
}

// Works as PatchVolumeSnapshot does, but contents are cluster-scoped, so no namespace is passed.
base::Result<v1::VolumeSnapshotContent> PatchVolumeSnapshotContent(
    const v1::VolumeSnapshotContent& existing, const std::vector<PatchOp>& patch,
    clientset::Interface& client, const std::vector<std::string>& subresources) {
  std::string data = EncodePatch(patch);
  return client.SnapshotV1().VolumeSnapshotContents()->Patch(
      base::Context::Background(), existing.metadata.name, clientset::JSONPatchType, data, {},
      subresources);
}

// --- Store -----------------------------------------------------------------------------

Store::Store(KeyFunc keyFunc, ReplacedFunc replaced)
    : keyFunc_(std::move(keyFunc)), replaced_(std::move(replaced)) {}

// A missing key is a success that holds an empty optional, so callers have to check both the
// result and the optional. The returned pointer shares ownership and stays valid after the entry
// is replaced or deleted.
base::Result<std::optional<Store::ObjectPtr>> Store::GetByKey(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = items_.find(key);
  if (it == items_.end()) return std::optional<ObjectPtr>();
  return std::optional<ObjectPtr>(it->second);
}

// Adding under a key that is already present overwrites the entry.
base::Status Store::Add(ObjectPtr obj) { return Update(std::move(obj)); }

// Writes without comparing versions and without telling the replaced handler; StoreObjectUpdate
// does both. obj must not be null, as it is dereferenced for its key.
base::Status Store::Update(ObjectPtr obj) {
  auto key = keyFunc_(*obj);
  if (!key) return std::unexpected(key.error());
  // Taken only after the key is computed, so keyFunc_ runs outside the lock.
  std::lock_guard lock(mu_);
  items_.insert_or_assign(*key, std::move(obj));
  return base::Ok();
}

// Removes whatever is stored under the object's key, with no look at its version or UID. A key
// that is not present still gives Ok.
base::Status Store::Delete(const meta::Object& obj) {
  auto key = keyFunc_(obj);
  if (!key) return std::unexpected(key.error());
  std::lock_guard lock(mu_);
  items_.erase(*key);
  return base::Ok();
}

// Copies the pointers under the lock, so the caller can walk the result while the store changes.
// The order is that of the hash map and should not be relied on.
std::vector<Store::ObjectPtr> Store::List() const {
  std::lock_guard lock(mu_);
  std::vector<ObjectPtr> out;
  out.reserve(items_.size());
  for (const auto& [k, v] : items_) out.push_back(v);
  return out;
}

std::vector<std::string> Store::ListKeys() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& [k, v] : items_) out.push_back(k);
  return out;
}

// The mutex is not recursive, so fn must not call a method of this store that locks it; Key and
// Replaced take no lock. An error from fn leaves the entry alone and is passed on, a null pointer
// leaves it alone and gives Ok, and an object is stored.
base::Status Store::Mutate(const std::string& key,
                           const std::function<base::Result<ObjectPtr>(const ObjectPtr&)>& fn) {
  std::lock_guard lock(mu_);
  auto it = items_.find(key);
  ObjectPtr current = it == items_.end() ? nullptr : it->second;
  auto next = fn(current);
  if (!next) return std::unexpected(next.error());
  // Stored under the given key, which is not checked against the object's own, so the caller has
  // to pass the matching one.
  if (*next) items_.insert_or_assign(key, std::move(*next));
  return base::Ok();
}

base::Result<std::string> keyFunc(const meta::Object& obj) {
  const meta::ObjectMeta* m = obj.GetObjectMeta();
  if (m == nullptr) return base::Fail("object has no meta");
  return meta::MetaNamespaceKey(*m);
}

namespace {

// Accepts a decimal number that fits in 64 signed bits and fills the whole string. For "12a" the
// parse stops at "a", before the end, so it is an error and not 12.
base::Result<std::int64_t> ParseVersion(const std::string& rv) {
  std::int64_t v = 0;
  auto r = std::from_chars(rv.data(), rv.data() + rv.size(), v, 10);
  if (rv.empty()) return base::Fail("strconv.ParseInt: parsing \"\": invalid syntax");
  if (r.ec == std::errc::result_out_of_range) {
    return base::Fail(fmt::format("strconv.ParseInt: parsing {}: value out of range", base::Quote(rv)));
  }
  if (r.ec != std::errc() || r.ptr != rv.data() + rv.size()) {
    return base::Fail(fmt::format("strconv.ParseInt: parsing {}: invalid syntax", base::Quote(rv)));
  }
  return v;
}

}  // namespace

// With version 7 stored, an incoming 5 returns false and changes nothing, while 7 or 9 replaces
// the entry and returns true. A version that cannot be parsed during the comparison is an error,
// and the stored object stays.
base::Result<bool> StoreObjectUpdate(Store& store, Store::ObjectPtr obj, const std::string& className) {
  auto key = store.Key(*obj);
  if (!key) {
    return base::Fail(fmt::format("Couldn't get key for object {}: {}", obj->Type().name(),
                                  key.error().Message()));
  }
  // Points into obj. The lambda below returns a copy of the shared pointer, so obj keeps the
  // metadata alive for the log line after Mutate.
  const meta::ObjectMeta* m = obj->GetObjectMeta();
  if (m == nullptr) return base::Fail("object has no meta");
  bool accepted = false;
  Store::ObjectPtr replaced;  // the object whose place obj took
  // Runs with the store's lock held, so it only records what happened in accepted and replaced;
  // the handler is called later.
  auto st = store.Mutate(*key, [&](const Store::ObjectPtr& stored) -> base::Result<Store::ObjectPtr> {
    // With nothing to compare against, the first object under a key is taken without parsing its
    // version.
    if (!stored) {
      LOG_V(4, "storeObjectUpdate: adding {} {}, version {}", className, base::Quote(*key),
            m->resourceVersion);
      accepted = true;
      return obj;
    }
    auto newVersion = ParseVersion(m->resourceVersion);
    if (!newVersion) {
      return base::Fail(fmt::format("error parsing ResourceVersion {} of {} {}: {}",
                                    base::Quote(m->resourceVersion), className, base::Quote(*key),
                                    newVersion.error().Message()));
    }
    const meta::ObjectMeta* om = stored->GetObjectMeta();
    // A stored object without metadata yields an empty version, which the parse below turns into
    // an error.
    std::string oldRV = om ? om->resourceVersion : "";
    auto oldVersion = ParseVersion(oldRV);
    if (!oldVersion) {
      return base::Fail(fmt::format("error parsing old ResourceVersion {} of {} {}: {}",
                                    base::Quote(oldRV), className, base::Quote(*key),
                                    oldVersion.error().Message()));
    }
    // Strictly lower only: an equal version is stored again and counts as accepted.
    if (*newVersion < *oldVersion) {
      LOG_V(4, "storeObjectUpdate: ignoring {} {} version {}", className, base::Quote(*key),
            m->resourceVersion);
      // A null pointer tells Mutate to keep the entry; accepted stays false and the call still
      // succeeds.
      return Store::ObjectPtr();
    }
    LOG_V(4, "storeObjectUpdate updating {} {} with version {}", className, base::Quote(*key),
          m->resourceVersion);
    // Two different UIDs under one key mean the old object was deleted and recreated. If either
    // UID is empty that cannot be told, so nothing is reported. The copied pointer keeps the old
    // object alive after its entry is overwritten.
    if (om && !om->uid.empty() && !m->uid.empty() && om->uid != m->uid) replaced = stored;
    accepted = true;
    return obj;
  });
  if (!st) return std::unexpected(st.error());
  // Mutate has returned and released the lock, so the handler may use the store and finds the new
  // object in it.
  if (replaced) {
    LOG_V(4, "storeObjectUpdate: {} {} is another object now (uid {}, was {})", className,
          base::Quote(*key), m->uid, replaced->GetObjectMeta()->uid);
    store.Replaced(replaced);
  }
  return accepted;
}

// --- Secrets ---------------------------------------------------------------------------

const secretParamsMap SnapshotterSecretParams{"Snapshotter", PrefixedSnapshotterSecretNameKey,
                                              PrefixedSnapshotterSecretNamespaceKey};

// Both parameters must be present and non-empty, or both absent; one alone, or an empty value, is
// an error.
base::Result<NameNamespaceTemplates> verifyAndGetSecretNameAndNamespaceTemplate(
    const secretParamsMap& secret, const std::map<std::string, std::string>& params) {
  auto n = params.find(secret.secretNameKey);
  auto ns = params.find(secret.secretNamespaceKey);
  bool hasName = n != params.end(), hasNs = ns != params.end();
  if (hasName != hasNs) {
    return base::Fail(fmt::format(
        "either name and namespace for {} secrets specified, Both must be specified", secret.name));
  }
  if (hasName) {
    if (!n->second.empty() && !ns->second.empty()) {
      return NameNamespaceTemplates{n->second, ns->second};
    }
    return base::Fail(fmt::format(
        "{} secrets specified in parameters but value of either namespace or name is empty",
        secret.name));
  }
  // Two empty templates stand for "no secret configured". Configured ones cannot look like this,
  // because empty values were refused above.
  return NameNamespaceTemplates{};
}

namespace {

// These form a name of one character when they follow a dollar, so "$12" is the name "1" followed
// by the text "2".
bool IsShellSpecial(char c) {
  return c == '*' || c == '#' || c == '$' || c == '@' || c == '!' || c == '?' || c == '-' ||
         (c >= '0' && c <= '9');
}
bool IsAlnum(char c) {
  return c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The name after a '$' and the number of bytes it spans; an empty name with a width means
// bad syntax (the bytes are dropped), with width 0 a lone dollar that stays.
std::pair<std::string, std::size_t> ShellName(std::string_view s) {
  if (s[0] == '{') {
    if (s.size() > 2 && IsShellSpecial(s[1]) && s[2] == '}') return {std::string(s.substr(1, 1)), 3};
    for (std::size_t i = 1; i < s.size(); ++i) {
      if (s[i] == '}') {
        // "${}" has no name; the width of 2 covers both braces.
        if (i == 1) return {"", 2};
        return {std::string(s.substr(1, i - 1)), i + 1};
      }
    }
    // Without a closing brace only the opening one is dropped with the dollar, so "${abc" expands
    // to "abc".
    return {"", 1};
  }
  if (IsShellSpecial(s[0])) return {std::string(s.substr(0, 1)), 1};
  std::size_t i = 0;
  while (i < s.size() && IsAlnum(s[i])) ++i;
  // The name ends at the first character that is not a letter, digit or underscore. Keys with dots
  // therefore need braces: "$volumesnapshot.name" asks for "volumesnapshot" only.
  return {std::string(s.substr(0, i)), i};
}

// i marks the start of the text not yet copied and j scans ahead. For "a-${x}" with x mapped to
// "b", the dollar at j = 2 copies "a-", the name spans 3 bytes, "b" is added, j moves to 5 and i
// to 6, which gives "a-b". Mapped values are not scanned again, so a dollar inside one stays as it
// is.
std::string Expand(const std::string& s, const std::function<std::string(const std::string&)>& mapping) {
  std::string out;
  std::size_t i = 0;
  bool changed = false;
  for (std::size_t j = 0; j < s.size(); ++j) {
    // A dollar as the last character has nothing after it and is kept as plain text.
    if (s[j] == '$' && j + 1 < s.size()) {
      changed = true;
      out.append(s, i, j - i);
      auto [name, w] = ShellName(std::string_view(s).substr(j + 1));
      if (name.empty() && w > 0) {
        // bad syntax: the characters are dropped
      } else if (name.empty()) {
        out += s[j];
      } else {
        out += mapping(name);
      }
      j += w;
      // The loop's own increment moves j past the last consumed byte, so copying resumes at j + 1.
      i = j + 1;
    }
  }
  if (!changed) return s;
  if (i < s.size()) out.append(s, i);
  return out;
}

std::string QuoteList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += " ";
    out += base::Quote(items[i]);
  }
  return out + "]";
}

}  // namespace

// Goes through the whole template before failing, so the error lists each unknown name once, in
// sorted order.
base::Result<std::string> resolveTemplate(const std::string& tmpl,
                                          const std::map<std::string, std::string>& params) {
  std::set<std::string> missing;
  std::string result = Expand(tmpl, [&](const std::string& k) -> std::string {
    auto it = params.find(k);
    if (it == params.end()) {
      missing.insert(k);
      // This placeholder does not reach the caller, because a non-empty missing set turns the
      // result into an error.
      return "";
    }
    return it->second;
  });
  if (!missing.empty()) {
    return base::Fail(fmt::format("invalid tokens: {}",
                                  QuoteList(std::vector<std::string>(missing.begin(), missing.end()))));
  }
  return result;
}

// One to 63 characters, lower-case letters, digits and inner hyphens: "a-b" passes, while "-a",
// "a-" and "A" fail.
bool IsDNS1123Label(const std::string& s) {
  if (s.empty() || s.size() > 63) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    bool alnum = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!alnum && !(c == '-' && i != 0 && i + 1 != s.size())) return false;
  }
  return true;
}

// At most 253 characters over all parts. "a..b" and "a." fail on an empty part; for the latter,
// start equals the string's size, which substr accepts and answers with an empty string.
bool IsDNS1123Subdomain(const std::string& s) {
  if (s.empty() || s.size() > 253) return false;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = s.find('.', start);
    std::string part = s.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    // Each dot-separated part follows the label pattern (without the label's length limit).
    if (part.empty()) return false;
    for (std::size_t i = 0; i < part.size(); ++i) {
      char c = part[i];
      bool alnum = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
      if (!alnum && !(c == '-' && i != 0 && i + 1 != part.size())) return false;
    }
    if (dot == std::string::npos) return true;
    start = dot + 1;
  }
}

// snapshot may be null. Templates that use a volumesnapshot token then fail as unknown tokens,
// while those built from the content name or fixed text still resolve.
base::Result<std::optional<SecretReference>> GetSecretReference(
    const secretParamsMap& secretParams, const std::map<std::string, std::string>& classParams,
    const std::string& snapContentName, const v1::VolumeSnapshot* snapshot) {
  auto templates = verifyAndGetSecretNameAndNamespaceTemplate(secretParams, classParams);
  if (!templates) {
    return base::Fail(fmt::format("failed to get name and namespace template from params: {}",
                                  templates.error().Message()));
  }
  if (templates->nameTemplate.empty() && templates->namespaceTemplate.empty()) {
    return std::optional<SecretReference>();
  }
  SecretReference ref;
  std::map<std::string, std::string> nsParams{{"volumesnapshotcontent.name", snapContentName}};
  // The snapshot's name is not offered here, so a namespace template with "${volumesnapshot.name}"
  // is refused, though the same token works in the name template.
  if (snapshot) nsParams["volumesnapshot.namespace"] = snapshot->metadata.namespace_;
  auto ns = resolveTemplate(templates->namespaceTemplate, nsParams);
  if (!ns) {
    return base::Fail(fmt::format("error resolving value {}: {}",
                                  base::Quote(templates->namespaceTemplate), ns.error().Message()));
  }
  LOG_V(4, "GetSecretReference namespaceTemplate {}, namespaceParams: {}, resolved {}",
        templates->namespaceTemplate, base::MapText(nsParams), *ns);
  // Checked after expansion, because the substituted values decide the final text. Namespace names
  // are DNS labels, so a dot is refused here.
  if (!IsDNS1123Label(*ns)) {
    // When expansion changed the text, the message shows both the template and its result;
    // otherwise the template alone says it all.
    if (templates->namespaceTemplate != *ns) {
      return base::Fail(fmt::format("{} resolved to {} which is not a valid namespace name",
                                    base::Quote(templates->namespaceTemplate), base::Quote(*ns)));
    }
    return base::Fail(fmt::format("{} is not a valid namespace name",
                                  base::Quote(templates->namespaceTemplate)));
  }
  ref.namespace_ = *ns;

  std::map<std::string, std::string> nameParams{{"volumesnapshotcontent.name", snapContentName}};
  // With a snapshot "snap1", the name template "${volumesnapshot.name}-creds" resolves to
  // "snap1-creds".
  if (snapshot) {
    nameParams["volumesnapshot.name"] = snapshot->metadata.name;
    nameParams["volumesnapshot.namespace"] = snapshot->metadata.namespace_;
  }
  auto name = resolveTemplate(templates->nameTemplate, nameParams);
  if (!name) {
    return base::Fail(fmt::format("error resolving value {}: {}", base::Quote(templates->nameTemplate),
                                  name.error().Message()));
  }
  // Secret names follow the looser subdomain rule, so dots are allowed here.
  if (!IsDNS1123Subdomain(*name)) {
    if (templates->nameTemplate != *name) {
      return base::Fail(fmt::format("{} resolved to {} which is not a valid secret name",
                                    base::Quote(templates->nameTemplate), base::Quote(*name)));
    }
    return base::Fail(fmt::format("{} is not a valid secret name", base::Quote(templates->nameTemplate)));
  }
  ref.name = *name;
  LOG_V(4, "GetSecretReference validated Secret: {{Name:{} Namespace:{}}}", ref.name, ref.namespace_);
  return std::optional<SecretReference>(ref);
}

}  // namespace tarnwick::utils
