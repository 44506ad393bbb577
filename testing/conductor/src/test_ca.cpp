#include "brimvale/testing/test_pki.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <fmt/format.h>

#include "brimvale/base/error.hpp"

namespace brimvale::testing::detail {
namespace {

[[noreturn]] void fail(const char* step) {
  const unsigned long code = ERR_get_error();
  char text[256] = "unknown";
  if (code != 0) ERR_error_string_n(code, text, sizeof text);
  throw Error(fmt::format("test CA: {}: {}", step, text));
}

void check(int ok, const char* step) {
  if (ok != 1) fail(step);
}

void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) fail("extension");
  const int ok = X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  check(ok, "add extension");
}

X509Ptr make_cert(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key) {
  X509Ptr cert(X509_new());
  if (!cert) fail("X509_new");
  check(X509_set_version(cert.get(), 2), "version");
  unsigned char serial[16];
  check(RAND_bytes(serial, sizeof serial), "serial");
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  if (bn == nullptr || BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get())) == nullptr) fail("serial");
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 2 * 24 * 3600);
  X509_NAME* name = X509_get_subject_name(cert.get());
  check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name),
                                   -1, -1, 0),
        "subject");
  X509* signer = issuer != nullptr ? issuer : cert.get();
  check(X509_set_issuer_name(cert.get(), X509_get_subject_name(signer)), "issuer");
  check(X509_set_pubkey(cert.get(), key), "public key");
  add_ext(cert.get(), signer, NID_subject_key_identifier, "hash");
  if (issuer == nullptr) {
    add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_ext(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
    add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
    add_ext(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    add_ext(cert.get(), signer, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
  }
  if (X509_sign(cert.get(), issuer_key, EVP_sha256()) <= 0) fail("sign");
  return cert;
}

}  // namespace

TestPki make_test_pki() {
  TestPki pki;
  pki.ca_key.reset(EVP_EC_gen("P-256"));
  pki.server_key.reset(EVP_EC_gen("P-256"));
  if (!pki.ca_key || !pki.server_key) fail("key generation");
  pki.ca_cert = make_cert(pki.ca_key.get(), "Brimvale Test CA", nullptr, pki.ca_key.get());
  pki.server_cert = make_cert(pki.server_key.get(), "localhost", pki.ca_cert.get(), pki.ca_key.get());

  BIO* bio = BIO_new(BIO_s_mem());
  if (bio == nullptr) fail("BIO_new");
  if (PEM_write_bio_X509(bio, pki.ca_cert.get()) != 1) {
    BIO_free(bio);
    fail("PEM");
  }
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio, &data);
  pki.ca_pem.assign(data, static_cast<std::size_t>(len));
  BIO_free(bio);
  return pki;
}

}  // namespace brimvale::testing::detail
