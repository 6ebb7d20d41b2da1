/*
 * Creates a P-256 key and a server certificate signed with that same key, and stores both as PEM
 * files. EnsureSelfSignedCert returns early if both files exist; otherwise it makes the directory,
 * has GenerateSelfSignedCert build the pair in memory and writes the key, then the certificate.
 * The key, certificate and BIO objects are held in unique_ptr, so early error returns free them.
 */
#include "self_signed.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <memory>

#include <fmt/format.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace cloudprovider::internal {

namespace {

struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
};

std::string Pem(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  // Copies the text, because the pointer refers to memory owned by the BIO.
  return std::string(data, static_cast<size_t>(n));
}

base::Status WriteFile(const std::string& path, const std::string& text, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return base::Fail(fmt::format("cannot write {}: {}", path, std::strerror(errno)));
  size_t off = 0;
  // A write may take only part of the text: if 600 of 1000 bytes go out, the next call starts at
  // offset 600.
  while (off < text.size()) {
    ssize_t w = ::write(fd, text.data() + off, text.size() - off);
    if (w < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return base::Fail(fmt::format("cannot write {}: {}", path, std::strerror(errno)));
    }
    off += static_cast<size_t>(w);
  }
  ::close(fd);
  return base::Ok();
}

}  // namespace

base::Result<CertPair> GenerateSelfSignedCert(const std::string& host) {
  std::unique_ptr<EVP_PKEY, Free> pkey(EVP_EC_gen("P-256"));
  std::unique_ptr<X509, Free> cert(X509_new());
  if (!pkey || !cert) return base::Fail("cannot generate a self-signed certificate");
  // Version numbers count from zero, so 2 means X.509 v3, which extensions require.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), static_cast<long>(std::time(nullptr)));
  // Validity starts an hour back, so a peer whose clock is slightly behind still accepts the
  // certificate; it ends 365 days from now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 365L * 24 * 3600);
  X509_set_pubkey(cert.get(), pkey.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  std::string cn = fmt::format("{}@{}", host, std::time(nullptr));
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  // An issuer equal to the subject marks the certificate as self-signed. The name is copied, so
  // the CN has to be added first.
  X509_set_issuer_name(cert.get(), name);
  std::string san = fmt::format("DNS:{},DNS:localhost,IP:127.0.0.1", host);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, cert.get(), cert.get(), nullptr, nullptr, 0);
  for (auto [nid, value] : {std::pair<int, std::string>{NID_subject_alt_name, san},
                            {NID_basic_constraints, "critical,CA:FALSE"},
                            {NID_ext_key_usage, "serverAuth"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value.c_str());
    if (!ext) return base::Fail("cannot build the certificate's extensions");
    // Adds a copy, so ext is still ours to free.
    X509_add_ext(cert.get(), ext, -1);
    X509_EXTENSION_free(ext);
  }
  // Signing comes last because the signature covers the fields and extensions set above.
  if (X509_sign(cert.get(), pkey.get(), EVP_sha256()) == 0) return base::Fail("cannot sign the certificate");

  std::unique_ptr<BIO, Free> cb(BIO_new(BIO_s_mem())), kb(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(cb.get(), cert.get());
  PEM_write_bio_PrivateKey(kb.get(), pkey.get(), nullptr, nullptr, 0, nullptr, nullptr);
  return CertPair{Pem(cb.get()), Pem(kb.get())};
}

base::Status EnsureSelfSignedCert(const std::string& dir, const std::string& base, const std::string& host) {
  std::string crt = dir + "/" + base + ".crt", key = dir + "/" + base + ".key";
  std::error_code ec;
  // A certificate is of use only with its own key, so if either file is missing both are made
  // anew.
  if (std::filesystem::exists(crt, ec) && std::filesystem::exists(key, ec)) return base::Ok();
  std::filesystem::create_directories(dir, ec);
  if (ec) return base::Fail(fmt::format("cannot create {}: {}", dir, ec.message()));
  auto pair = GenerateSelfSignedCert(host);
  if (!pair) return base::Fail(pair.error());
  // A key that cannot be written ends the call before the certificate file is touched.
  if (auto st = WriteFile(key, pair->key_pem, 0600); !st) return st;
  return WriteFile(crt, pair->cert_pem, 0644);
}

}  // namespace cloudprovider::internal
