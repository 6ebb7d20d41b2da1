/*
 * Serves a Cloud over HTTP or HTTPS: one path takes API calls by GET or POST, and optional control
 * paths read its state and plant faults and job plans. Start makes the certificate if TLS is on,
 * registers the handlers and binds the socket, and only then runs the listening loop on a thread
 * of its own. Stop ends that loop and joins the thread, and the destructor calls it. The handlers
 * capture the Server's this pointer, so the object must stay in place while the thread runs.
 */
#include "ombrix_sim/server.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <httplib.h>

#include <fmt/format.h>

namespace ombrix_sim {

namespace {

// Owns both objects. The OpenSSL free functions accept null, so a half-filled pair left by an
// early return is released too. Do not copy it: both copies would free the same pointers.
struct KeyAndCert {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  ~KeyAndCert() {
    EVP_PKEY_free(key);
    X509_free(cert);
  }
};

// The certificate is passed as issuer and as subject because it signs itself. X509_add_ext stores
// a copy, so the extension made here is freed on success and on failure alike.
bool AddExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// A self-signed certificate for localhost and 127.0.0.1, valid for a year.
base::Status MakeCertificate(KeyAndCert& out, const std::string& host) {
  out.key = EVP_EC_gen("P-256");
  if (!out.key) return base::Fail("cannot generate a key");
  out.cert = X509_new();
  if (!out.cert) return base::Fail("cannot allocate a certificate");
  // The version field counts from zero, so 2 means X.509 v3, the version that allows the
  // extensions added below.
  X509_set_version(out.cert, 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // Clearing the top bit keeps the number positive in DER without an extra leading zero byte: a
  // first byte of 0xff becomes 0x7f.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(out.cert));
  BN_free(bn);
  // Starting an hour in the past lets a client whose clock runs a little behind accept the
  // certificate.
  X509_gmtime_adj(X509_getm_notBefore(out.cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(out.cert), 365L * 24 * 3600);
  X509_set_pubkey(out.cert, out.key);
  X509_NAME* name = X509_get_subject_name(out.cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("ombrix-sim"), -1,
                             -1, 0);
  // The issuer is a copy of the subject, so this has to follow the CN entry above.
  X509_set_issuer_name(out.cert, name);
  std::string san = "DNS:localhost,IP:127.0.0.1";
  if (!host.empty() && host != "localhost" && host != "127.0.0.1" && host != "0.0.0.0") {
    bool ip = host.find_first_not_of("0123456789.") == std::string::npos || host.find(':') != std::string::npos;
    san += fmt::format(",{}:{}", ip ? "IP" : "DNS", host);
  }
  if (!AddExtension(out.cert, NID_subject_alt_name, san.c_str()) ||
      !AddExtension(out.cert, NID_basic_constraints, "critical,CA:FALSE")) {
    return base::Fail("cannot add certificate extensions");
  }
  // Signing comes last because the signature covers the fields and extensions set above.
  if (X509_sign(out.cert, out.key, EVP_sha256()) == 0) return base::Fail("cannot sign the certificate");
  return base::Ok();
}

std::string Pem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  // The data pointer refers to the BIO's own buffer, so the text is copied out before the BIO is
  // freed.
  std::string out(data, static_cast<size_t>(len));
  BIO_free(bio);
  return out;
}

void JsonAnswer(httplib::Response& res, int status, const Json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

bool IsForm(const httplib::Request& req) {
  std::string ct = req.get_header_value("Content-Type");
  // Only the start is compared, so a type followed by "; charset=UTF-8" still counts as a form.
  return ct.rfind("application/x-www-form-urlencoded", 0) == 0;
}

}  // namespace

Server::Server(Cloud& cloud, ServerOptions options) : cloud_(cloud), options_(std::move(options)) {}

Server::~Server() { Stop(); }

std::string Server::Address() const {
  // An IPv6 host needs brackets to keep its colons apart from the port: "::1" and 8080 give
  // "[::1]:8080".
  if (options_.host.find(':') != std::string::npos) return fmt::format("[{}]:{}", options_.host, port_);
  return fmt::format("{}:{}", options_.host, port_);
}

std::string Server::ApiUrl() const {
  return fmt::format("{}://{}{}", options_.tls ? "https" : "http", Address(), kApiPath);
}

base::Status Server::Start() {
  if (options_.tls) {
    KeyAndCert kc;
    if (auto st = MakeCertificate(kc, options_.host); !st) return st;
    cert_pem_ = Pem(kc.cert);
    auto tls = std::make_unique<httplib::SSLServer>(kc.cert, kc.key);
    if (!tls->is_valid()) return base::Fail("cannot set up TLS");
    http_ = std::move(tls);
  } else {
    http_ = std::make_unique<httplib::Server>();
  }
  http_->set_payload_max_length(options_.max_form_body);
  // Replies go out as a header write and a body write; without this the body waits for the
  // client's delayed acknowledgement of the header (about 40 ms). Accepted sockets inherit it.
  http_->set_tcp_nodelay(true);
  Route();
  if (options_.port == 0) {
    port_ = http_->bind_to_any_port(options_.host);
    if (port_ <= 0) return base::Fail(fmt::format("cannot listen on {}:0", options_.host));
  } else {
    if (!http_->bind_to_port(options_.host, options_.port)) {
      return base::Fail(fmt::format("cannot listen on {}:{}", options_.host, options_.port));
    }
    port_ = options_.port;
  }
  // Binding happened above on the caller's thread, so a port in use is reported by Start and port_
  // is settled before the thread exists.
  thread_ = std::thread([this] { http_->listen_after_bind(); });
  return base::Ok();
}

// Works before Start, when http_ is null, and when called again, since a joined thread is no
// longer joinable.
void Server::Stop() {
  if (http_) http_->stop();
  if (thread_.joinable()) thread_.join();
}

void Server::Route() {
  auto api = [this](const httplib::Request& req, httplib::Response& res, const std::string& form) {
    Request r;
    r.method = req.method;
    if (auto q = req.target.find('?'); q != std::string::npos) {
      ParseQueryText(std::string_view(req.target).substr(q + 1), r.params);
    }
    // The source is noted before the merge below, after which query and body parameters cannot be
    // told apart. A signature in the body takes precedence in this field.
    if (r.params.count("signature")) r.signature_in = "query";
    if (req.method == "POST" && IsForm(req)) {
      Params body;
      ParseQueryText(form, body);
      if (body.count("signature")) r.signature_in = "body";
      r.params.merge(body);
    }
    Reply reply = cloud_.Handle(r);
    if (reply.drop) {
      // Announce a body and send none: the client sees the connection close mid-reply.
      res.set_content_provider(
          1024, "application/json", [](size_t, size_t, httplib::DataSink&) { return false; });
      return;
    }
    res.status = reply.status;
    res.set_content(reply.body, reply.content_type);
  };
  http_->Get(kApiPath, [api](const httplib::Request& req, httplib::Response& res) { api(req, res, ""); });
  // The body is read here: the library's own reading of a form stops at 8 KB.
  const std::size_t max = options_.max_form_body;
  http_->Post(kApiPath, [api, max](const httplib::Request& req, httplib::Response& res,
                                   const httplib::ContentReader& read) {
    std::string form;
    const bool whole = read([&](const char* data, size_t n) {
      // Returning false ends the read and makes whole false, so an oversized form gets 413 and
      // never reaches the Cloud.
      if (form.size() + n > max) return false;
      form.append(data, n);
      return true;
    });
    if (!whole) {
      res.status = 413;
      return;
    }
    api(req, res, form);
  });
  if (!options_.control) return;

  const std::string c = kControlPrefix;
  http_->Get(c + "/state", [this](const httplib::Request&, httplib::Response& res) {
    JsonAnswer(res, 200, cloud_.State());
  });
  http_->Get(c + "/requests", [this](const httplib::Request& req, httplib::Response& res) {
    Json all = cloud_.RequestsJson();
    if (req.has_param("command")) {
      std::string want = req.get_param_value("command");
      Json some = Json::array();
      for (const auto& r : all) {
        if (r["command"].get<std::string>() == want) some.push_back(r);
      }
      all = some;
    }
    JsonAnswer(res, 200, all);
  });
  http_->Delete(c + "/requests", [this](const httplib::Request&, httplib::Response& res) {
    cloud_.ClearRequests();
    JsonAnswer(res, 200, Json::object());
  });
  // Wraps a function that applies a JSON document in a handler. Parsing with exceptions off yields
  // a discarded value for bad JSON, which becomes 400, as does an error from apply; success
  // answers an empty object.
  auto post_doc = [](auto apply) {
    return [apply](const httplib::Request& req, httplib::Response& res) {
      Json body = Json::parse(req.body, nullptr, false);
      if (body.is_discarded()) return JsonAnswer(res, 400, {{"error", "body is not JSON"}});
      auto st = apply(body);
      if (!st) return JsonAnswer(res, 400, {{"error", st.error().Message()}});
      JsonAnswer(res, 200, Json::object());
    };
  };
  http_->Post(c + "/faults", post_doc([this](const Json& b) { return cloud_.ApplyFaultJson(b); }));
  http_->Post(c + "/jobs", post_doc([this](const Json& b) { return cloud_.ApplyJobPlanJson(b); }));
  http_->Delete(c + "/faults", [this](const httplib::Request&, httplib::Response& res) {
    cloud_.ClearFaults();
    JsonAnswer(res, 200, Json::object());
  });
  http_->Delete(c + "/jobs", [this](const httplib::Request&, httplib::Response& res) {
    cloud_.ClearJobPlans();
    JsonAnswer(res, 200, Json::object());
  });
}

}  // namespace ombrix_sim
