// Helpers of the network tests: a certificate authority made in the test,
// server certificates it signs, and TLS server sessions over a socket.
#pragma once

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <pthread.h>

#include <csignal>
#include <memory>
#include <string>
#include <vector>

namespace tunvex::logging::testing {

struct pkiDeleter {
  void operator()(X509* x) const { X509_free(x); }
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
  void operator()(BIO* b) const { BIO_free(b); }
};

// A key and its certificate, in PEM.
struct testCert {
  std::string certPem;
  std::string keyPem;
  std::shared_ptr<X509> cert;
  std::shared_ptr<EVP_PKEY> key;
};

inline std::string pemOf(X509* x) {
  std::unique_ptr<BIO, pkiDeleter> b(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(b.get(), x);
  char* data = nullptr;
  long n = BIO_get_mem_data(b.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

inline std::string pemOf(EVP_PKEY* k) {
  std::unique_ptr<BIO, pkiDeleter> b(BIO_new(BIO_s_mem()));
  PEM_write_bio_PrivateKey(b.get(), k, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(b.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

inline void addExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A self-signed CA (issuer empty) or a server certificate for subjectAltName
// (e.g. "DNS:localhost,IP:127.0.0.1") signed by issuer.
inline testCert makeCert(const std::string& cn, const testCert* issuer, const std::string& subjectAltName = "") {
  static long serial = 1;
  testCert out;
  out.key.reset(EVP_EC_gen("P-256"), pkiDeleter());
  out.cert.reset(X509_new(), pkiDeleter());
  X509* x = out.cert.get();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 24 * 3600);
  X509_set_pubkey(x, out.key.get());
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509* signer = issuer != nullptr ? issuer->cert.get() : x;
  X509_set_issuer_name(x, X509_get_subject_name(signer));
  if (issuer == nullptr) {
    addExt(x, x, NID_basic_constraints, "critical,CA:TRUE");
    addExt(x, x, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    addExt(x, signer, NID_basic_constraints, "CA:FALSE");
    addExt(x, signer, NID_ext_key_usage, "serverAuth");
    if (!subjectAltName.empty()) addExt(x, signer, NID_subject_alt_name, subjectAltName.c_str());
  }
  X509_sign(x, issuer != nullptr ? issuer->key.get() : out.key.get(), EVP_sha256());
  out.certPem = pemOf(x);
  out.keyPem = pemOf(out.key.get());
  return out;
}

// For the threads of test servers: their writes to a peer that went away
// fail instead of raising SIGPIPE, which would end the test process (the
// writers under test must survive it on their own).
inline void blockSigpipeInThisThread() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// A server context presenting cert.
inline std::shared_ptr<SSL_CTX> serverContext(const testCert& cert) {
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_server_method()), pkiDeleter());
  SSL_CTX_use_certificate(ctx.get(), cert.cert.get());
  SSL_CTX_use_PrivateKey(ctx.get(), cert.key.get());
  return ctx;
}

}  // namespace tunvex::logging::testing
