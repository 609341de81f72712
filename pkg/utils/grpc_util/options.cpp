#include "pkg/utils/grpc_util/options.h"

#include <grpc/grpc.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include "pkg/config/config.h"
#include "pkg/logging/logging.h"

namespace tunvex::grpc_util {
namespace {

constexpr const char* kNoCertificates = "credentials: failed to append certificates";

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;

// Every parsable CERTIFICATE block of pem, written out again as PEM. Other
// block types and blocks that do not parse are skipped, so one bad entry
// does not spoil the bundle.
std::string usableCertificates(const std::string& pem) {
  BioPtr in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  BioPtr out(BIO_new(BIO_s_mem()));
  if (!in || !out) return {};
  while (true) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(in.get(), &name, &header, &data, &len) != 1) break;
    if (std::strcmp(name, "CERTIFICATE") == 0 && header != nullptr && header[0] == '\0') {
      const unsigned char* p = data;
      X509Ptr cert(d2i_X509(nullptr, &p, len));
      if (cert && p == data + len) PEM_write_bio_X509(out.get(), cert.get());
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  ERR_clear_error();
  char* buf = nullptr;
  long n = BIO_get_mem_data(out.get(), &buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

}  // namespace

Result<TLSCredentials> NewClientTLSFromConstent(const std::string& pem, const std::string& serverNameOverride) {
  std::string roots = usableCertificates(pem);
  if (roots.empty()) return NewError(kNoCertificates);
  grpc::SslCredentialsOptions ssl;
  ssl.pem_root_certs = std::move(roots);
  return TLSCredentials{grpc::SslCredentials(ssl), serverNameOverride};
}

Result<TLSCredentials> NewClientTLSFromFile(const std::string& path, const std::string& serverNameOverride) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return NewError(fmt::Sprintf("open %s: %s", path, std::strerror(errno)));
  std::ostringstream content;
  content << in.rdbuf();
  if (in.bad()) return NewError(fmt::Sprintf("read %s: %s", path, std::strerror(errno)));
  return NewClientTLSFromConstent(content.str(), serverNameOverride);
}

Result<DialOptions> WithClientOptions(const Options& opts, const std::vector<DialOption>& further) {
  DialOptions dial;
  Result<TLSCredentials> tls;
  bool useTls = true;
  if (!opts.CaContent.empty()) {
    tls = NewClientTLSFromConstent(opts.CaContent, "");
  } else if (!opts.Ca.empty()) {
    tls = NewClientTLSFromFile(opts.Ca, "");
  } else if (const config::ConfigTree* cfg = config::Config(); cfg != nullptr && cfg->Get("ca").ok()) {
    tls = NewClientTLSFromFile(cfg->UString("ca.ca_cert_file"), "");
  } else {
    logging::Infof("connect not using ca");
    useTls = false;
  }
  if (useTls) {
    if (!tls.ok()) return tls.err;
    dial.credentials = tls.value.creds;
    if (!tls.value.serverNameOverride.empty()) dial.args.SetSslTargetNameOverride(tls.value.serverNameOverride);
  } else {
    dial.credentials = grpc::InsecureChannelCredentials();
  }

  dial.block = true;
  dial.retry = opts.Retry;
  // The call wrapper does the retrying (call.h); the runtime's own would
  // multiply the attempts.
  dial.args.SetInt(GRPC_ARG_ENABLE_RETRIES, 0);
  // Each pooled connection gets subchannels of its own; with the shared
  // pool, channels of equal arguments would share one connection and the
  // round robin would spread nothing.
  dial.args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  // A fixed initial window: the runtime's bandwidth probing would resize it.
  dial.args.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);
  dial.args.SetInt(GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES, opts.ConnWindowSize);
  dial.timeout = opts.DialTimeout;
  for (const DialOption& o : further) o(dial);
  return dial;
}

}  // namespace tunvex::grpc_util
