#include "exports/siteplex/credentials.h"

#include <grpcpp/security/credentials.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "base/log.h"
#include "base/openssl_ptr.h"

namespace tervano::siteplex {
namespace {

using openssl::BioPtr;
using openssl::X509Ptr;

// The certificates of a PEM text written out again, or empty when it holds none. gRPC accepts
// any text as roots and fails only at the first handshake, so the text is read here instead;
// handing gRPC the re-encoded certificates keeps stray text out of its parser.
std::string readCertificates(std::string_view pem) {
  BioPtr in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  BioPtr out(BIO_new(BIO_s_mem()));
  if (!in || !out) return {};
  int count = 0;
  while (X509Ptr cert{PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr)}) {
    if (PEM_write_bio_X509(out.get(), cert.get()) != 1) return {};
    ++count;
  }
  ERR_clear_error();  // the end of the text reads as an error too
  if (count == 0) return {};
  char* data = nullptr;
  const long size = BIO_get_mem_data(out.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace

Credentials createCredentials(const std::string& serverName, std::string_view trustedCaPem) {
  const std::string roots = readCertificates(trustedCaPem);
  if (roots.empty()) LOG_FATAL("grpc: credentials: failed to append certificates");
  grpc::SslCredentialsOptions options;
  options.pem_root_certs = roots;
  return Credentials{grpc::SslCredentials(options), serverName};
}

}  // namespace tervano::siteplex
