// Endpoint identity and the GnuTLS side of the QUIC handshake.

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <ctime>
#include <mutex>

#include <fmt/format.h>

#include "quic/quic_internal.hpp"

namespace brimvale::transport {
namespace quic_detail {
namespace {

// QUIC runs on TLS 1.3 only; these are the suites and groups QUIC can use with GnuTLS.
constexpr const char* kPriority =
    "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:"
    "+CHACHA20-POLY1305:+AES-128-CCM:-GROUP-ALL:+GROUP-SECP256R1:+GROUP-X25519:+GROUP-SECP384R1:"
    "+GROUP-SECP521R1";

[[noreturn]] void fail(std::string_view step, int rv) {
  throw Error(fmt::format("{}: {}", step, gnutls_strerror(rv)));
}

void check(int rv, std::string_view step) {
  if (rv < 0) fail(step, rv);
}

void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Keeps the library initialised for the life of the process (a second init is refcounted and harmless).
    (void)gnutls_global_init();
  });
}

std::vector<std::uint8_t> to_bytes(const gnutls_datum_t& d) { return {d.data, d.data + d.size}; }

// The client's check of the server certificate, run by GnuTLS inside the handshake. GnuTLS verifies
// the handshake signature against the presented certificate's key itself.
int verify_server_certificate(gnutls_session_t session) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  auto* conn = static_cast<ConnCore*>(ref->user_data);
  BRIMVALE_QUIC_STRAND_ONLY(conn->ep->strand);
  unsigned int count = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &count);
  try {
    if (certs == nullptr || count == 0) throw Error("server presented no certificate");
    conn->ep->verifier->verify_server_cert(std::span<const std::uint8_t>(certs[0].data, certs[0].size),
                                           conn->server_name);
    return 0;
  } catch (...) {
    conn->verify_error = std::current_exception();
    return GNUTLS_E_CERTIFICATE_ERROR;
  }
}

ngtcp2_conn* conn_of(ngtcp2_crypto_conn_ref* ref) { return static_cast<ConnCore*>(ref->user_data)->conn; }

}  // namespace

TlsContext::~TlsContext() {
  if (server_cred) gnutls_certificate_free_credentials(server_cred);
  if (client_cred) gnutls_certificate_free_credentials(client_cred);
  if (priority) gnutls_priority_deinit(priority);
  if (!key_der.empty()) gnutls_memset(key_der.data(), 0, key_der.size());
}

std::unique_ptr<TlsContext> make_tls_context(EndpointIdentity identity, bool skip_key_check) {
  global_init_once();
  auto tls = std::make_unique<TlsContext>();
  tls->cert_der = std::move(identity.cert_der);
  tls->key_der = std::move(identity.key_pkcs8_der);
  check(gnutls_priority_init(&tls->priority, kPriority, nullptr), "TLS priorities");

  // Server: the single self-signed certificate, no client authentication.
  check(gnutls_certificate_allocate_credentials(&tls->server_cred), "server credentials");
  if (skip_key_check) gnutls_certificate_set_flags(tls->server_cred, GNUTLS_CERTIFICATE_SKIP_KEY_CERT_MATCH);
  const gnutls_datum_t cert{tls->cert_der.data(), static_cast<unsigned>(tls->cert_der.size())};
  const gnutls_datum_t key{tls->key_der.data(), static_cast<unsigned>(tls->key_der.size())};
  int rv = gnutls_certificate_set_x509_key_mem2(tls->server_cred, &cert, &key, GNUTLS_X509_FMT_DER, nullptr,
                                                GNUTLS_PKCS_PLAIN);
  if (rv < 0) fail("server config: set single certificate", rv);

  // Client: the endpoint's verifier in place of authority checks, no client certificate.
  check(gnutls_certificate_allocate_credentials(&tls->client_cred), "client credentials");
  gnutls_certificate_set_verify_function(tls->client_cred, verify_server_certificate);
  return tls;
}

gnutls_session_t make_tls_session(ConnCore& conn, const TlsContext& tls, bool server, const std::string& server_name) {
  static const gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(kQuicAlpn.data())),
                                   static_cast<unsigned>(kQuicAlpn.size())};
  gnutls_session_t session = nullptr;
  const unsigned flags = server ? (GNUTLS_SERVER | GNUTLS_NO_AUTO_SEND_TICKET | GNUTLS_NO_END_OF_EARLY_DATA)
                                : (GNUTLS_CLIENT | GNUTLS_NO_END_OF_EARLY_DATA);
  check(gnutls_init(&session, flags), "TLS session");
  try {
    check(gnutls_priority_set(session, tls.priority), "TLS priorities");
    if (server) {
      if (ngtcp2_crypto_gnutls_configure_server_session(session) != 0) throw Error("QUIC server TLS session");
    } else {
      if (ngtcp2_crypto_gnutls_configure_client_session(session) != 0) throw Error("QUIC client TLS session");
    }
    conn.conn_ref.get_conn = conn_of;
    conn.conn_ref.user_data = &conn;
    gnutls_session_set_ptr(session, &conn.conn_ref);
    check(gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, server ? tls.server_cred : tls.client_cred),
          "TLS credentials");
    check(gnutls_alpn_set_protocols(session, &alpn, 1, GNUTLS_ALPN_MANDATORY), "ALPN");
    if (!server && !server_name.empty()) {
      check(gnutls_server_name_set(session, GNUTLS_NAME_DNS, server_name.data(), server_name.size()), "server name");
    }
  } catch (...) {
    gnutls_deinit(session);
    throw;
  }
  return session;
}

}  // namespace quic_detail

EndpointIdentity generate_endpoint_identity() {
  quic_detail::global_init_once();
  gnutls_x509_privkey_t key = nullptr;
  gnutls_x509_crt_t crt = nullptr;
  EndpointIdentity out;
  auto cleanup = [&] {
    if (crt) gnutls_x509_crt_deinit(crt);
    if (key) gnutls_x509_privkey_deinit(key);
  };
  try {
    using quic_detail::check;
    check(gnutls_x509_privkey_init(&key), "key");
    check(gnutls_x509_privkey_generate(key, GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0),
          "P-256 key");
    check(gnutls_x509_crt_init(&crt), "certificate");
    check(gnutls_x509_crt_set_version(crt, 3), "certificate version");
    std::uint8_t serial[16];
    check(gnutls_rnd(GNUTLS_RND_NONCE, serial, sizeof serial), "serial");
    serial[0] &= 0x7F;  // a positive serial number
    check(gnutls_x509_crt_set_serial(crt, serial, sizeof serial), "serial");
    static constexpr std::string_view kCommonName = "self signed cert";
    check(gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, kCommonName.data(),
                                        static_cast<unsigned>(kCommonName.size())),
          "subject");
    check(gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_DNSNAME, kPeerServerName.data(),
                                               static_cast<unsigned>(kPeerServerName.size()), GNUTLS_FSAN_SET),
          "subject alternative name");
    check(gnutls_x509_crt_set_activation_time(crt, std::time(nullptr) - 24 * 3600), "validity");
    check(gnutls_x509_crt_set_expiration_time(crt, GNUTLS_X509_NO_WELL_DEFINED_EXPIRATION), "validity");
    check(gnutls_x509_crt_set_key(crt, key), "public key");
    check(gnutls_x509_crt_sign2(crt, crt, key, GNUTLS_DIG_SHA256, 0), "sign");

    gnutls_datum_t der{};
    check(gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_DER, &der), "export certificate");
    out.cert_der = quic_detail::to_bytes(der);
    gnutls_free(der.data);
    gnutls_datum_t pk{};
    check(gnutls_x509_privkey_export2_pkcs8(key, GNUTLS_X509_FMT_DER, nullptr, GNUTLS_PKCS_PLAIN, &pk),
          "export key");
    out.key_pkcs8_der = quic_detail::to_bytes(pk);
    gnutls_memset(pk.data, 0, pk.size);
    gnutls_free(pk.data);
  } catch (...) {
    cleanup();
    rethrow_with_context("generate self-signed cert");
  }
  cleanup();
  return out;
}

}  // namespace brimvale::transport
