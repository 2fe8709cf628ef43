#include "devhub/certificates.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <memory>
#include <utility>

#include "base/file_replace.h"
#include "base/format.h"
#include "base/path.h"
#include "devhub/state_dir.h"
#include "devhub/tls_error.h"

namespace tessel::devhub {
namespace {

struct FreeKey {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct FreeCert {
  void operator()(X509* c) const { X509_free(c); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, FreeKey>;
using CertPtr = std::unique_ptr<X509, FreeCert>;

constexpr size_t kMaxPemBytes = 64 << 10;

Error cryptoError(std::string_view what) {
  return newError("hub certificates: " + std::string(what) + ": " + tlsErrorText());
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
                                bool isCA, std::chrono::hours validity) {
  CertPtr cert(X509_new());
  if (!cert) return cryptoError("new certificate");
  X509* c = cert.get();
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return cryptoError("serial");
  serial[0] &= 0x7f;  // positive
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  bool ok = bn != nullptr && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(c)) != nullptr;
  BN_free(bn);
  long validSeconds = static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(validity).count());
  ok = ok && X509_set_version(c, 2) == 1 && X509_gmtime_adj(X509_getm_notBefore(c), -3600) != nullptr &&
       X509_gmtime_adj(X509_getm_notAfter(c), validSeconds) != nullptr && X509_set_pubkey(c, key) == 1;
  X509_NAME* name = X509_get_subject_name(c);
  std::string cn(commonName);
  ok = ok && X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()),
                                        -1, -1, 0) == 1;
  X509* signer = issuer != nullptr ? issuer : c;
  ok = ok && X509_set_issuer_name(c, X509_get_subject_name(signer)) == 1;
  if (!ok) return cryptoError("certificate fields");
  if (isCA) {
    ok = addExtension(c, signer, NID_basic_constraints, "critical,CA:TRUE,pathlen:0") &&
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

std::string bioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string text(data, static_cast<size_t>(n));
  BIO_free(bio);
  return text;
}

std::string certificatePem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  return bioText(bio);
}

std::string keyPem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  return bioText(bio);
}

CertPtr readCertificate(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  CertPtr cert(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  return cert;
}

// True when the stored texts make one usable set: the key is the server
// certificate's, the authority signed it, and both are valid now and for at
// least another day.
bool usable(const HubCertificates& set) {
  CertPtr ca = readCertificate(set.CACert);
  CertPtr server = readCertificate(set.ServerCert);
  BIO* bio = BIO_new_mem_buf(set.ServerKey.data(), static_cast<int>(set.ServerKey.size()));
  KeyPtr key(PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  time_t tomorrow = std::time(nullptr) + 24 * 3600;
  bool ok = ca && server && key && X509_check_private_key(server.get(), key.get()) == 1 &&
            X509_verify(server.get(), X509_get0_pubkey(ca.get())) == 1 &&
            X509_cmp_current_time(X509_get0_notBefore(server.get())) < 0 &&
            X509_cmp_time(X509_get0_notAfter(server.get()), &tomorrow) > 0 &&
            X509_cmp_time(X509_get0_notAfter(ca.get()), &tomorrow) > 0;
  ERR_clear_error();
  return ok;
}

}  // namespace

Result<HubCertificates> makeHubCertificates(std::string_view caName, std::chrono::hours validity) {
  KeyPtr caKey(EVP_EC_gen("P-256"));
  KeyPtr serverKey(EVP_EC_gen("P-256"));
  if (!caKey || !serverKey) return cryptoError("key");
  Result<CertPtr> ca = makeCertificate(caKey.get(), caName, nullptr, nullptr, /*isCA=*/true, validity);
  if (!ca) return ca.error();
  Result<CertPtr> server =
      makeCertificate(serverKey.get(), "localhost", ca->get(), caKey.get(), /*isCA=*/false, validity);
  if (!server) return server.error();
  return HubCertificates{certificatePem(ca->get()), certificatePem(server->get()), keyPem(serverKey.get())};
}

Result<StoredCertificates> loadOrMakeCertificates(const std::string& stateDir) {
  if (Error err = ensureStateDir(stateDir); err) return err;
  const std::string prefix = "state directory " + quote(stateDir);

  StoredCertificates stored;
  stored.CACertFile = joinPath(stateDir, "ca.pem");
  auto ca = readRegularFile(stored.CACertFile, kMaxPemBytes);
  auto cert = readRegularFile(joinPath(stateDir, "server.pem"), kMaxPemBytes);
  auto key = readRegularFile(joinPath(stateDir, "server.key"), kMaxPemBytes);
  if (ca && cert && key) {
    stored.Certificates = {*ca, *cert, *key};
    if (usable(stored.Certificates)) return stored;
  }

  Result<HubCertificates> made = makeHubCertificates("Skarvo Development Hub CA", kStoredValidity);
  if (!made) return made.error();
  stored.Certificates = std::move(*made);
  stored.Made = true;
  // The key first and the authority last: an interrupted run leaves a set
  // that does not belong together, which the next start replaces.
  if (Error err = replaceFile(joinPath(stateDir, "server.key"), stored.Certificates.ServerKey, 0600); err)
    return wrap(prefix, err);
  if (Error err = replaceFile(joinPath(stateDir, "server.pem"), stored.Certificates.ServerCert, 0644); err) {
    return wrap(prefix, err);
  }
  if (Error err = replaceFile(stored.CACertFile, stored.Certificates.CACert, 0644); err) return wrap(prefix, err);
  return stored;
}

}  // namespace tessel::devhub
