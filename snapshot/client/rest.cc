/*
 * Implements the typed snapshot clients over one shared REST client. A call on RestResource
 * encodes its object if it has one, builds a request through Base, applies the options and sends
 * it. Replies holding an object go through Reply, which decodes them, and failed calls go through
 * FromPlatformError, which gives API errors the controller's reasons. RestSnapshotV1 hands out a
 * RestResource per kind, and Clientset owns it beside the discovery client.
 */
#include "snapshot/client/rest.h"

#include <fmt/format.h>

#include "base/log.h"
#include "kube/errors.h"
#include "snapshot/client/codec.h"
#include "snapshot/client/errors.h"
#include "snapshot/client/register.h"

namespace tarnwick::clientset {

namespace {

using apierrors::Reason;

// Translates the platform's status reasons. kUnknown means that there is no counterpart, and
// FromPlatformError then keeps the original error.
Reason MapReason(kube::StatusReason r) {
  switch (r) {
    case kube::StatusReason::kNotFound: return Reason::kNotFound;
    case kube::StatusReason::kAlreadyExists: return Reason::kAlreadyExists;
    case kube::StatusReason::kConflict: return Reason::kConflict;
    case kube::StatusReason::kInvalid: return Reason::kInvalid;
    // A resource version that has expired and one that is gone need the same answer from a caller,
    // a fresh list, so both become kGone.
    case kube::StatusReason::kGone:
    case kube::StatusReason::kExpired: return Reason::kGone;
    case kube::StatusReason::kInternalError: return Reason::kInternalError;
    default: return Reason::kUnknown;
  }
}

// Create and update take no force parameter.
kube::WriteOptions WithoutForce(kube::WriteOptions o) {
  // The options come in by value, so clearing force leaves the caller's own set untouched.
  o.force.reset();
  return o;
}

// The wire text of an object; an object the encoder cannot write (a text that is no UTF-8)
// fails its request instead of its caller.
base::Result<std::string> Encoded(const meta::Object& obj) {
  // EncodeForWire fails in two ways: it returns an error, for instance for a type the scheme does
  // not know, and it throws on text it cannot write. The catch turns the second into the first.
  try {
    return v1::EncodeForWire(obj, v1::ClientScheme());
  } catch (const std::exception& e) {
    return base::Fail(fmt::format("cannot encode the object: {}", e.what()));
  }
}

// The codec functions of one kind.
template <class T, class L>
struct Codec;
// The general template is only declared, so a RestResource for a kind without a specialisation
// does not compile.
template <>
struct Codec<v1::VolumeSnapshot, v1::VolumeSnapshotList> {
  static base::Result<v1::VolumeSnapshot> Decode(const meta::Json& j) { return v1::DecodeVolumeSnapshot(j); }
  static base::Result<v1::VolumeSnapshotList> DecodeList(const meta::Json& j, const v1::SkipFunc& f) {
    return v1::DecodeVolumeSnapshotList(j, f);
  }
};
template <>
struct Codec<v1::VolumeSnapshotContent, v1::VolumeSnapshotContentList> {
  static base::Result<v1::VolumeSnapshotContent> Decode(const meta::Json& j) {
    return v1::DecodeVolumeSnapshotContent(j);
  }
  static base::Result<v1::VolumeSnapshotContentList> DecodeList(const meta::Json& j, const v1::SkipFunc& f) {
    return v1::DecodeVolumeSnapshotContentList(j, f);
  }
};
template <>
struct Codec<v1::VolumeSnapshotClass, v1::VolumeSnapshotClassList> {
  static base::Result<v1::VolumeSnapshotClass> Decode(const meta::Json& j) { return v1::DecodeVolumeSnapshotClass(j); }
  static base::Result<v1::VolumeSnapshotClassList> DecodeList(const meta::Json& j, const v1::SkipFunc& f) {
    return v1::DecodeVolumeSnapshotClassList(j, f);
  }
};

// The typed client of one kind in one namespace ("" for all namespaces or a cluster kind).
template <class T, class L>
class RestResource : public StatusResourceInterface<T, L> {
 public:
  // The resource description is kept by reference and must outlive the client; the Info functions
  // below return statics for this reason. A namespace given for a cluster-scoped kind is dropped.
  RestResource(std::shared_ptr<kube::RestClient> rest, const kube::ResourceInfo& info, std::string ns)
      : rest_(std::move(rest)), info_(info), ns_(info.namespaced ? std::move(ns) : std::string()) {}

  base::Result<T> Create(const base::Context& ctx, const T& obj, const CreateOptions& opts) override {
    // Encoding comes first, so an object that cannot be written costs no request.
    auto body = Encoded(obj);
    if (!body) return std::unexpected(body.error());
    kube::Request r = Base("POST");
    WithoutForce(opts).ApplyTo(r);
    r.Body(*body);
    return Reply(r.Do(ctx));
  }
  base::Status Delete(const base::Context& ctx, const std::string& name, const DeleteOptions& opts) override {
    kube::Request r = Base("DELETE").Name(name);
    r.Body(opts.ToJson().dump());
    auto resp = r.Do(ctx);
    // Success is all that is reported: the body of the reply is not read, whatever it holds.
    if (!resp) return std::unexpected(FromPlatformError(resp.error()));
    return base::Ok();
  }
  base::Result<T> Get(const base::Context& ctx, const std::string& name, const GetOptions& opts) override {
    kube::Request r = Base("GET").Name(name);
    opts.ApplyTo(r);
    return Reply(r.Do(ctx));
  }
  base::Result<L> List(const base::Context& ctx, const ListOptions& opts) override {
    kube::Request r = Base("GET");
    opts.ApplyTo(r);
    // The server's time limit is also set on the request itself: 30 gives a 30-second timeout,
    // while an absent, zero or negative value leaves the request as it was.
    if (opts.timeoutSeconds && *opts.timeoutSeconds > 0) r.Timeout(std::chrono::seconds(*opts.timeoutSeconds));
    auto resp = r.Do(ctx);
    if (!resp) return std::unexpected(FromPlatformError(resp.error()));
    auto j = v1::ParseJson(resp->body);
    // Text that is no JSON fails the whole list; a single bad item does not, as the callback below
    // shows.
    if (!j) return base::Fail(fmt::format("cannot decode {} list: {}", info_.kind, j.error().Message()));
    const std::string kind = info_.kind;
    // The callback runs for an item that does not decode. The item is logged with its position in
    // the reply and left out, so one malformed object cannot hide the others.
    return Codec<T, L>::DecodeList(*j, [&](std::size_t index, const base::Error& err) {
      LOG_WARNING("skipping malformed {} at index {} of the list: {}", kind, index, err.Message());
    });
  }
  base::Result<T> Patch(const base::Context& ctx, const std::string& name, const std::string& patchType,
                        const std::string& data, const PatchOptions& opts,
                        const std::vector<std::string>& subresources) override {
    kube::Request r = Base("PATCH").Name(name);
    std::string sub;
    // Joins the path parts with slashes: {"a","b"} gives "a/b" and {"status"} gives "status". An
    // empty list leaves sub empty, and the patch then goes to the object itself.
    for (const auto& s : subresources) sub += (sub.empty() ? "" : "/") + s;
    if (!sub.empty()) r.SubResource(sub);
    // The options are applied whole, force included, unlike in Create and Put.
    opts.ApplyTo(r);
    // The patch text is sent as given, and patchType tells the server how to read it.
    r.Body(data, patchType);
    return Reply(r.Do(ctx));
  }
  base::Result<T> Update(const base::Context& ctx, const T& obj, const UpdateOptions& opts) override {
    return Put(ctx, obj, opts, false);
  }
  base::Result<T> UpdateStatus(const base::Context& ctx, const T& obj, const UpdateOptions& opts) override {
    return Put(ctx, obj, opts, true);
  }

 private:
  // Shared by Update and UpdateStatus, which differ only in the status subresource. The target
  // name comes from the object's metadata, so there is no separate name to disagree with it.
  base::Result<T> Put(const base::Context& ctx, const T& obj, const UpdateOptions& opts, bool status) {
    auto body = Encoded(obj);
    if (!body) return std::unexpected(body.error());
    kube::Request r = Base("PUT").Name(obj.metadata.name);
    if (status) r.SubResource("status");
    WithoutForce(opts).ApplyTo(r);
    r.Body(*body);
    return Reply(r.Do(ctx));
  }
  // Starts every request of this client: verb, resource and, for a namespaced kind, the namespace.
  // An empty ns_ stands for all namespaces.
  kube::Request Base(std::string method) const {
    kube::Request r = rest_->Verb(std::move(method));
    r.Resource(info_);
    if (info_.namespaced) r.Namespace(ns_);
    return r;
  }
  base::Result<T> Reply(base::Result<kube::Response> resp) const {
    if (!resp) return std::unexpected(FromPlatformError(resp.error()));
    // The outer optional tells whether the fast reader took the text, the inner result whether the
    // object was valid. A decode error it reports is therefore final; only a declined text goes on
    // to the tree below.
    if (auto decoded = v1::DecodeFromText<T>(resp->body)) return std::move(*decoded);
    auto j = v1::ParseJson(resp->body);
    if (!j) return base::Fail(fmt::format("cannot decode {}: {}", info_.kind, j.error().Message()));
    // The slower path accepts what the fast reader declines, so it has to stay even though many
    // replies never reach it.
    return Codec<T, L>::Decode(*j);
  }

  std::shared_ptr<kube::RestClient> rest_;
  const kube::ResourceInfo& info_;
  std::string ns_;
};

class RestSnapshotV1 : public SnapshotV1Interface {
 public:
  // Holds only the shared REST client. Each accessor makes a new typed client that shares it, so
  // callers own independent objects over one connection pool.
  explicit RestSnapshotV1(std::shared_ptr<kube::RestClient> rest) : rest_(std::move(rest)) {}
  std::unique_ptr<VolumeSnapshotInterface> VolumeSnapshots(const std::string& ns) override {
    return std::make_unique<RestResource<v1::VolumeSnapshot, v1::VolumeSnapshotList>>(rest_, VolumeSnapshotInfo(), ns);
  }
  std::unique_ptr<VolumeSnapshotContentInterface> VolumeSnapshotContents() override {
    return std::make_unique<RestResource<v1::VolumeSnapshotContent, v1::VolumeSnapshotContentList>>(
        rest_, VolumeSnapshotContentInfo(), "");
  }
  std::unique_ptr<VolumeSnapshotClassInterface> VolumeSnapshotClasses() override {
    return std::make_unique<RestResource<v1::VolumeSnapshotClass, v1::VolumeSnapshotClassList>>(
        rest_, VolumeSnapshotClassInfo(), "");
  }

 private:
  std::shared_ptr<kube::RestClient> rest_;
};

}  // namespace

base::Error FromPlatformError(const base::Error& err) {
  // Errors that did not come from the API, such as a failed connection, carry no status reason and
  // pass through as they are.
  if (!kube::IsApiError(err)) return err;
  Reason r = MapReason(kube::ReasonOf(err));
  // Returning err keeps the platform's own kind, which replacing it by kUnknown would lose.
  if (r == Reason::kUnknown) return err;
  return apierrors::New(r, err.Message());
}

const kube::ResourceInfo& VolumeSnapshotInfo() {
  // The last member says whether the kind is namespaced; RestResource uses it to decide if a
  // namespace goes into the path.
  static const kube::ResourceInfo i{v1::GroupName, "v1", "volumesnapshots", "VolumeSnapshot", true};
  return i;
}
const kube::ResourceInfo& VolumeSnapshotContentInfo() {
  static const kube::ResourceInfo i{v1::GroupName, "v1", "volumesnapshotcontents", "VolumeSnapshotContent", false};
  return i;
}
const kube::ResourceInfo& VolumeSnapshotClassInfo() {
  static const kube::ResourceInfo i{v1::GroupName, "v1", "volumesnapshotclasses", "VolumeSnapshotClass", false};
  return i;
}

base::Result<std::shared_ptr<Clientset>> Clientset::NewForConfig(const kube::RestConfig& config) {
  kube::RestConfig c = config;
  // Filled in only when empty, so a user agent set by the caller wins.
  if (c.user_agent.empty()) c.user_agent = kube::DefaultUserAgent();
  // A bucket that refills but holds nothing could let no request through: qps 5 with burst 0 is
  // refused. With a limiter supplied, or qps at zero or below, burst is not checked.
  if (!c.rate_limiter && c.qps > 0 && c.burst <= 0) {
    return base::Fail(
        "burst is required to be greater than 0 when RateLimiter is not set and QPS is set to greater than 0");
  }
  auto rest = kube::RestClient::New(c);
  if (!rest) return std::unexpected(rest.error());
  return std::make_shared<Clientset>(*rest);
}

// Members are initialised in declaration order, with rest_ first. The other two read the member,
// since the parameter has already been moved from.
Clientset::Clientset(std::shared_ptr<kube::RestClient> rest)
    : rest_(std::move(rest)), v1_(std::make_unique<RestSnapshotV1>(rest_)), discovery_(rest_) {}

}  // namespace tarnwick::clientset
