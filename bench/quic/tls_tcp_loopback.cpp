#include "tls_tcp_loopback.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <utility>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "brimvale/base/error.hpp"
#include "brimvale/transport/quic.hpp"

namespace brimvale::bench {
namespace {

constexpr std::size_t kTlsChunkBytes = 64 * 1024;

[[noreturn]] void tls_fail(const std::string& what) {
  const unsigned long code = ERR_get_error();
  char text[256] = "no detail";
  if (code != 0) ERR_error_string_n(code, text, sizeof text);
  ERR_clear_error();
  throw Error(fmt::format("{}: {}", what, text));
}

[[noreturn]] void sys_fail(const std::string& what) { throw Error(fmt::format("{}: {}", what, std::strerror(errno))); }

struct SslCtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

std::unique_ptr<SSL_CTX, SslCtxFree> make_ctx(const SSL_METHOD* method) {
  std::unique_ptr<SSL_CTX, SslCtxFree> ctx(SSL_CTX_new(method));
  if (!ctx) tls_fail("SSL_CTX_new");
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_3_VERSION);
  SSL_CTX_set_max_proto_version(ctx.get(), TLS1_3_VERSION);
  return ctx;
}

void set_nodelay(int fd) {
  const int on = 1;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

}  // namespace

struct TlsTcpLoopback::Impl {
  std::unique_ptr<SSL_CTX, SslCtxFree> server_ctx = make_ctx(TLS_server_method());
  std::unique_ptr<SSL_CTX, SslCtxFree> client_ctx = make_ctx(TLS_client_method());
  Fd server_fd;
  Fd client_fd;
  std::unique_ptr<SSL, SslFree> server;
  std::unique_ptr<SSL, SslFree> client;
};

TlsTcpLoopback::TlsTcpLoopback() : impl_(std::make_unique<Impl>()) {
  const transport::EndpointIdentity identity = transport::generate_endpoint_identity();
  const std::uint8_t* key_bytes = identity.key_pkcs8_der.data();
  EVP_PKEY* key = d2i_AutoPrivateKey(nullptr, &key_bytes, static_cast<long>(identity.key_pkcs8_der.size()));
  if (key == nullptr) tls_fail("read the private key");
  const bool identity_ok =
      SSL_CTX_use_certificate_ASN1(impl_->server_ctx.get(), static_cast<int>(identity.cert_der.size()),
                                   identity.cert_der.data()) == 1 &&
      SSL_CTX_use_PrivateKey(impl_->server_ctx.get(), key) == 1;
  EVP_PKEY_free(key);
  if (!identity_ok) tls_fail("set the server identity");

  Fd listener(::socket(AF_INET, SOCK_STREAM, 0));
  if (listener.get() < 0) sys_fail("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener.get(), 1) != 0 ||
      ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    sys_fail("listen on loopback");
  }
  impl_->client_fd = Fd(::socket(AF_INET, SOCK_STREAM, 0));
  if (impl_->client_fd.get() < 0 ||
      ::connect(impl_->client_fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    sys_fail("connect on loopback");
  }
  impl_->server_fd = Fd(::accept(listener.get(), nullptr, nullptr));
  if (impl_->server_fd.get() < 0) sys_fail("accept on loopback");
  set_nodelay(impl_->client_fd.get());
  set_nodelay(impl_->server_fd.get());

  impl_->server.reset(SSL_new(impl_->server_ctx.get()));
  impl_->client.reset(SSL_new(impl_->client_ctx.get()));
  if (!impl_->server || !impl_->client) tls_fail("SSL_new");
  SSL_set_fd(impl_->server.get(), impl_->server_fd.get());
  SSL_set_fd(impl_->client.get(), impl_->client_fd.get());
  std::exception_ptr server_failure;
  std::thread server_side([&] {
    if (SSL_accept(impl_->server.get()) != 1) {
      try {
        tls_fail("TLS accept");
      } catch (...) {
        server_failure = std::current_exception();
      }
    }
  });
  const bool connected = SSL_connect(impl_->client.get()) == 1;
  server_side.join();
  if (server_failure) std::rethrow_exception(server_failure);
  if (!connected) tls_fail("TLS connect");
  // Only the server's own certificate is accepted.
  X509* peer = SSL_get1_peer_certificate(impl_->client.get());
  std::uint8_t* der = nullptr;
  const int der_len = peer ? i2d_X509(peer, &der) : -1;
  const bool same = der_len == static_cast<int>(identity.cert_der.size()) &&
                    std::equal(identity.cert_der.begin(), identity.cert_der.end(), der);
  OPENSSL_free(der);
  X509_free(peer);
  if (!same) throw Error("TLS connect: the server presented another certificate");
}

TlsTcpLoopback::~TlsTcpLoopback() = default;

void TlsTcpLoopback::transfer(std::uint64_t bytes) {
  std::exception_ptr reader_failure;
  std::thread reader([&] {
    std::vector<std::uint8_t> buf(kTlsChunkBytes);
    for (std::uint64_t got = 0; got < bytes;) {
      const int n = SSL_read(impl_->server.get(), buf.data(), static_cast<int>(buf.size()));
      if (n <= 0) {
        try {
          tls_fail("TLS read");
        } catch (...) {
          reader_failure = std::current_exception();
        }
        return;
      }
      got += static_cast<std::uint64_t>(n);
    }
  });
  const std::vector<std::uint8_t> chunk(kTlsChunkBytes, 0x5a);
  bool written = true;
  for (std::uint64_t sent = 0; sent < bytes && written;) {
    const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), bytes - sent));
    written = SSL_write(impl_->client.get(), chunk.data(), static_cast<int>(piece)) == static_cast<int>(piece);
    sent += piece;
  }
  if (!written) ::shutdown(impl_->client_fd.get(), SHUT_RDWR);  // the reader then fails too
  reader.join();
  if (!written) tls_fail("TLS write");
  if (reader_failure) std::rethrow_exception(reader_failure);
}

}  // namespace brimvale::bench
