// The deployment build: its built-in authority is the committed certificate, and only that.
#include "exports/siteplex/credentials.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "exports/siteplex/builtin_ca.h"
#include "support/temp_dir.h"

namespace tervano::siteplex {
namespace {

using testing::readFile;

int count(const std::string& text, const std::string& part) {
  int n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(BuiltInAuthority, IsTheConfiguredCertificateFile) {
  const std::string pem = readFile(TERVANO_SITEPLEX_CA_FILE);
  ASSERT_FALSE(pem.empty());
  EXPECT_EQ(builtinCaPem(), pem);
  EXPECT_EQ(count(pem, "-----BEGIN "), 1);
  EXPECT_EQ(count(pem, "-----BEGIN CERTIFICATE-----"), 1);
}

TEST(BuiltInAuthority, IsAnEcdsaP256AuthorityWithoutItsKey) {
  const std::string_view pem = builtinCaPem();
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_NE(cert, nullptr);
  EXPECT_EQ(X509_get_signature_nid(cert), NID_ecdsa_with_SHA256);
  EVP_PKEY* key = X509_get0_pubkey(cert);
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(EVP_PKEY_get_base_id(key), EVP_PKEY_EC);
  char group[64] = {};
  size_t len = 0;
  ASSERT_EQ(EVP_PKEY_get_group_name(key, group, sizeof group, &len), 1);
  EXPECT_STREQ(group, "prime256v1");
  EXPECT_EQ(X509_check_ca(cert), 1);
  EXPECT_EQ(X509_verify(cert, key), 1);  // self-signed: it is a root
  X509_free(cert);

  // The authority's private key never enters the source tree.
  for (const auto& entry : std::filesystem::directory_iterator(TERVANO_SITEPLEX_CA_DIR)) {
    EXPECT_EQ(entry.path().extension(), ".pem") << entry.path();
    EXPECT_EQ(readFile(entry.path()).find("PRIVATE KEY"), std::string::npos) << entry.path();
  }
}

TEST(BuiltInAuthority, CredentialsCarryTheServerName) {
  const Credentials c = createCredentials("kvositeplex", builtinCaPem());
  EXPECT_NE(c.transport, nullptr);
  EXPECT_EQ(c.serverName, "kvositeplex");
}

}  // namespace
}  // namespace tervano::siteplex
