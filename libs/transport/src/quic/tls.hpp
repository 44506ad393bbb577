#pragma once
// The TLS side of the QUIC endpoints: one endpoint's credentials, and the GnuTLS session of one
// connection with ngtcp2's hooks installed.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gnutls/gnutls.h>

#include "brimvale/transport/quic.hpp"

namespace brimvale::transport::quic_detail {

// Identity and TLS credentials of one endpoint; immutable after construction.
struct TlsContext {
  TlsContext() = default;
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;
  ~TlsContext();

  std::vector<std::uint8_t> cert_der;
  std::vector<std::uint8_t> key_der;  // wiped on destruction
  gnutls_certificate_credentials_t server_cred = nullptr;
  gnutls_certificate_credentials_t client_cred = nullptr;
  gnutls_priority_t priority = nullptr;
};

// Builds the credentials for `identity`; `skip_key_check` lets a certificate and key that do not
// belong together through (tests of misbehaving servers only).
std::unique_ptr<TlsContext> make_tls_context(EndpointIdentity identity, bool skip_key_check);
// Installs the QUIC and TLS hooks on a new session of `conn`. On the endpoint's strand.
gnutls_session_t make_tls_session(ConnCore& conn, const TlsContext& tls, bool server, const std::string& server_name);

}  // namespace brimvale::transport::quic_detail
