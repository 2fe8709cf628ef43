#include "support/test_certs.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <utility>

namespace tessel::testing {
namespace {

struct FreeKey {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct FreeCert {
  void operator()(X509* c) const { X509_free(c); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, FreeKey>;
using CertPtr = std::unique_ptr<X509, FreeCert>;

Error cryptoError(std::string_view what) {
  char text[256] = "unknown error";
  if (unsigned long code = ERR_get_error(); code != 0) ERR_error_string_n(code, text, sizeof text);
  ERR_clear_error();
  return newError("test certificates: " + std::string(what) + ": " + text);
}

bool addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// A certificate for key named commonName; self-signed when issuer is null.
Result<CertPtr> makeCertificate(EVP_PKEY* key, std::string_view commonName, X509* issuer, EVP_PKEY* issuerKey,
                                bool isCA) {
  CertPtr cert(X509_new());
  if (!cert) return cryptoError("new certificate");
  X509* c = cert.get();
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return cryptoError("serial");
  serial[0] &= 0x7f;  // positive
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  bool ok = bn != nullptr && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(c)) != nullptr;
  BN_free(bn);
  ok = ok && X509_set_version(c, 2) == 1 && X509_gmtime_adj(X509_getm_notBefore(c), -3600) != nullptr &&
       X509_gmtime_adj(X509_getm_notAfter(c), 30L * 24 * 3600) != nullptr && X509_set_pubkey(c, key) == 1;
  X509_NAME* name = X509_get_subject_name(c);
  std::string cn(commonName);
  ok = ok && X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()),
                                        -1, -1, 0) == 1;
  X509* signer = issuer != nullptr ? issuer : c;
  ok = ok && X509_set_issuer_name(c, X509_get_subject_name(signer)) == 1;
  if (!ok) return cryptoError("certificate fields");
  if (isCA) {
    ok = addExtension(c, signer, NID_basic_constraints, "critical,CA:TRUE") &&
         addExtension(c, signer, NID_key_usage, "critical,keyCertSign,cRLSign") &&
         addExtension(c, signer, NID_subject_key_identifier, "hash");
  } else {
    ok = addExtension(c, signer, NID_basic_constraints, "critical,CA:FALSE") &&
         addExtension(c, signer, NID_key_usage, "critical,digitalSignature") &&
         addExtension(c, signer, NID_ext_key_usage, "serverAuth") &&
         addExtension(c, signer, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1") &&
         addExtension(c, signer, NID_authority_key_identifier, "keyid:always");
  }
  if (!ok) return cryptoError("certificate extensions");
  if (X509_sign(c, issuerKey != nullptr ? issuerKey : key, EVP_sha256()) == 0) return cryptoError("sign");
  return cert;
}

std::string certificatePem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<size_t>(n));
  BIO_free(bio);
  return pem;
}

std::string keyPem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<size_t>(n));
  BIO_free(bio);
  return pem;
}

}  // namespace

Result<TestCertificates> makeTestCertificates(std::string_view caName) {
  KeyPtr caKey(EVP_EC_gen("P-256"));
  KeyPtr serverKey(EVP_EC_gen("P-256"));
  if (!caKey || !serverKey) return cryptoError("key");
  Result<CertPtr> ca = makeCertificate(caKey.get(), caName, nullptr, nullptr, /*isCA=*/true);
  if (!ca) return ca.error();
  Result<CertPtr> server = makeCertificate(serverKey.get(), "localhost", ca->get(), caKey.get(), /*isCA=*/false);
  if (!server) return server.error();
  return TestCertificates{certificatePem(ca->get()), certificatePem(server->get()), keyPem(serverKey.get())};
}

const TestCertificates& sharedTestCertificates() {
  static const TestCertificates certs = [] {
    Result<TestCertificates> made = makeTestCertificates("Tessel Test CA");
    if (!made) {
      std::fprintf(stderr, "%s\n", made.error().message().c_str());
      std::abort();
    }
    return std::move(*made);
  }();
  return certs;
}

}  // namespace tessel::testing
