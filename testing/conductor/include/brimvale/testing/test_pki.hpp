#pragma once
// A CA and one certificate it issued for "localhost" and 127.0.0.1, made in memory: the fake
// conductor serves TLS with it, and update packages are signed with it in tests.

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

namespace brimvale::testing::detail {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

struct TestPki {
  PkeyPtr ca_key;
  X509Ptr ca_cert;
  std::string ca_pem;
  PkeyPtr server_key;
  X509Ptr server_cert;
};

// Throws brimvale::Error when OpenSSL fails.
TestPki make_test_pki();

}  // namespace brimvale::testing::detail
