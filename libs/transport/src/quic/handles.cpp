// The public handles: thin references that post their work to the endpoint's strand.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <fmt/ostream.h>

#include "brimvale/transport/sealed.hpp"
#include "quic/quic_internal.hpp"

namespace brimvale::transport {

using namespace quic_detail;

// ---------------------------------------------------------------------------------------------
// Errors

namespace {

class QuicCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "quic"; }
  std::string message(int ev) const override {
    switch (static_cast<QuicErrc>(ev)) {
      case QuicErrc::connection_lost:
        return "connection lost";
      case QuicErrc::stream_reset:
        return "stream reset by peer";
      case QuicErrc::stream_stopped:
        return "stream stopped by peer";
      case QuicErrc::stream_finished:
        return "stream already finished";
      case QuicErrc::stream_stopped_locally:
        return "stream stopped locally";
    }
    return "unknown QUIC error";
  }
};

std::string with_reason(std::string head, const std::string& reason) {
  if (!reason.empty()) head += fmt::format(" ({:?})", reason);
  return head;
}

template <class Sig, class Init>
auto initiate(Init& init) {
  return asio::async_initiate<const asio::use_awaitable_t<>, Sig>(init, asio::use_awaitable);
}

std::string describe_stream_error(const StreamCore& s, const error_code& ec) {
  if (ec == make_error_code(QuicErrc::connection_lost)) {
    if (auto info = s.conn->close_info()) return fmt::format("{}: {}", ec.message(), info->describe());
  }
  if (ec == make_error_code(QuicErrc::stream_reset)) return fmt::format("{} (code {})", ec.message(), s.reset_code.load());
  if (ec == make_error_code(QuicErrc::stream_stopped) && s.stop_code_known) {
    return fmt::format("{} (code {})", ec.message(), s.stop_code.load());
  }
  return ec.message();
}

}  // namespace

const boost::system::error_category& quic_category() noexcept {
  static const QuicCategory category;
  return category;
}

std::string CloseInfo::describe() const {
  switch (kind) {
    case Kind::LocallyClosed:
      return with_reason(fmt::format("closed locally: code {}", code), reason);
    case Kind::ApplicationClosed:
      return with_reason(fmt::format("closed by peer: code {}", code), reason);
    case Kind::ConnectionClosed:
      return with_reason(fmt::format("closed by peer: transport error {:#x}", code), reason);
    case Kind::TransportError:
      return reason.empty() ? fmt::format("transport error {:#x}", code) : reason;
    case Kind::TimedOut:
      return "timed out";
    case Kind::Reset:
      return "reset by peer";
  }
  return "closed";
}

// ---------------------------------------------------------------------------------------------
// Streams

SendStream::SendStream(std::shared_ptr<StreamCore> core, std::shared_ptr<ConnHold> hold)
    : core_(std::move(core)), hold_(std::move(hold)) {}

SendStream& SendStream::operator=(SendStream&& other) noexcept {
  if (this != &other) {
    release();
    core_ = std::move(other.core_);
    hold_ = std::move(other.hold_);
  }
  return *this;
}

SendStream::~SendStream() { release(); }

void SendStream::release() noexcept {
  if (!core_) return;
  auto core = std::move(core_);
  auto hold = std::move(hold_);
  try {
    auto conn = hold->core;
    asio::post(conn->ep->strand, [core, hold = std::move(hold), conn] { conn->release_send(*core); });
  } catch (...) {
    // The runtime is gone.
  }
}

SendStream::executor_type SendStream::get_executor() const { return hold_->core->ep->io; }
std::int64_t SendStream::id() const { return core_->id; }
std::uint64_t SendStream::acknowledged_bytes() const { return core_->peer_acked.load(std::memory_order_acquire); }
std::optional<CloseInfo> SendStream::connection_close_info() const { return hold_->core->close_info(); }

void SendStream::start_write(const BufferList<asio::const_buffer>& bufs, IoCompletion completion) {
  core_->writing.begin("one write at a time per stream", __PRETTY_FUNCTION__);
  auto conn = hold_->core;
  auto op = make_op(std::move(completion), conn->ep->strand, core_);
  asio::post(conn->ep->strand, [conn, core = core_, bufs, op = std::move(op)]() mutable {
    conn->stream_write(core, bufs, std::move(op));
  });
}

void SendStream::start_sealed_write(SealedWrite& write, IoCompletion completion) {
  core_->writing.begin("one write at a time per stream", __PRETTY_FUNCTION__);
  auto conn = hold_->core;
  auto op = make_op(std::move(completion), conn->ep->strand, core_);
  asio::post(conn->ep->strand, [conn, core = core_, w = &write, op = std::move(op)]() mutable {
    conn->stream_write_sealed(core, *w, std::move(op));
  });
}

asio::awaitable<void> write_sealed_frame(SendStream& stream, ChannelCipher& cipher,
                                         std::span<const std::uint8_t> plaintext) {
  SealedWrite write{&cipher, plaintext, detail::sealed_wire_bytes(plaintext.size()), nullptr, SendBlock{}};
  SendBlockPool& pool = stream.core_->sendbuf.pool();
  const std::uint64_t counter_before = cipher.counter();
  if (write.wire_bytes >= SealedWrite::kSealAheadMinBytes) {
    write.sealed = pool.take(write.wire_bytes);
    try {
      detail::seal_wire_into(cipher, plaintext, std::span(write.sealed.data.get(), write.wire_bytes));
    } catch (...) {
      pool.give_back(std::move(write.sealed));  // the counter did not move
      throw;
    }
  }
  auto init = [&stream, &write](auto handler) {
    stream.start_sealed_write(write, io_completion(std::move(handler), stream.get_executor()));
  };
  const auto token = asio::as_tuple(asio::use_awaitable);
  auto [ec, taken] = co_await asio::async_initiate<decltype(token), void(error_code, std::size_t)>(init, token);
  (void)taken;
  if (write.sealed.data) {
    // The stream did not take the frame sealed ahead: it never left this process, so it is taken
    // back whole, its counter value included, as if it had never been sealed.
    detail::withdraw_sealed_wire(cipher, counter_before, std::span(write.sealed.data.get(), write.wire_bytes));
    pool.give_back(std::move(write.sealed));
  }
  if (write.seal_failure) std::rethrow_exception(write.seal_failure);
  if (ec) detail::throw_write_error(ec);
}

void SendStream::finish() {
  auto conn = hold_->core;
  asio::post(conn->ep->strand, [conn, core = core_] { conn->stream_finish(*core); });
}

void SendStream::reset(std::uint64_t code) {
  auto conn = hold_->core;
  asio::post(conn->ep->strand, [conn, core = core_, code] { conn->stream_reset(*core, code); });
}

void SendStream::set_priority(std::int32_t priority) {
  auto conn = hold_->core;
  asio::post(conn->ep->strand, [conn, core = core_, priority] { conn->stream_set_priority(*core, priority); });
}

std::string SendStream::describe_error(const error_code& ec) const {
  return core_ ? describe_stream_error(*core_, ec) : ec.message();
}

RecvStream::RecvStream(std::shared_ptr<StreamCore> core, std::shared_ptr<ConnHold> hold)
    : core_(std::move(core)), hold_(std::move(hold)) {}

RecvStream& RecvStream::operator=(RecvStream&& other) noexcept {
  if (this != &other) {
    release();
    core_ = std::move(other.core_);
    hold_ = std::move(other.hold_);
  }
  return *this;
}

RecvStream::~RecvStream() { release(); }

void RecvStream::release() noexcept {
  if (!core_) return;
  auto core = std::move(core_);
  auto hold = std::move(hold_);
  try {
    auto conn = hold->core;
    asio::post(conn->ep->strand, [core, hold = std::move(hold), conn] { conn->release_recv(*core); });
  } catch (...) {
    // The runtime is gone.
  }
}

RecvStream::executor_type RecvStream::get_executor() const { return hold_->core->ep->io; }
std::int64_t RecvStream::id() const { return core_->id; }

void RecvStream::start_read(const BufferList<asio::mutable_buffer>& bufs, IoCompletion completion) {
  core_->reading.begin("one read at a time per stream", __PRETTY_FUNCTION__);
  auto conn = hold_->core;
  auto op = make_op(std::move(completion), conn->ep->strand, core_);
  asio::post(conn->ep->strand, [conn, core = core_, bufs, op = std::move(op)]() mutable {
    conn->stream_read(core, bufs, std::move(op));
  });
}

void RecvStream::stop(std::uint64_t code) {
  auto conn = hold_->core;
  asio::post(conn->ep->strand, [conn, core = core_, code] { conn->stream_stop(*core, code); });
}

std::string RecvStream::describe_error(const error_code& ec) const {
  return core_ ? describe_stream_error(*core_, ec) : ec.message();
}

// ---------------------------------------------------------------------------------------------
// Connection

asio::awaitable<BiStream> Connection::open_bi() {
  auto hold = hold_;
  auto conn = hold->core;
  auto init = [conn](auto handler) {
    auto op = make_op<std::exception_ptr, std::shared_ptr<StreamCore>>(std::move(handler), conn->ep->io,
                                                                       conn->ep->strand, conn);
    asio::post(conn->ep->strand, [conn, op = std::move(op)]() mutable { conn->open_bi(std::move(op)); });
  };
  auto stream = co_await initiate<void(std::exception_ptr, std::shared_ptr<StreamCore>)>(init);
  co_return BiStream{SendStream(stream, hold), RecvStream(stream, hold)};
}

asio::awaitable<BiStream> Connection::accept_bi() {
  auto hold = hold_;
  auto conn = hold->core;
  auto init = [conn](auto handler) {
    auto op = make_op<std::exception_ptr, std::shared_ptr<StreamCore>>(std::move(handler), conn->ep->io,
                                                                       conn->ep->strand, conn);
    asio::post(conn->ep->strand, [conn, op = std::move(op)]() mutable { conn->accept_bi(std::move(op)); });
  };
  auto stream = co_await initiate<void(std::exception_ptr, std::shared_ptr<StreamCore>)>(init);
  co_return BiStream{SendStream(stream, hold), RecvStream(stream, hold)};
}

void Connection::close(std::uint64_t code, std::string_view reason) {
  auto conn = hold_->core;
  asio::post(conn->ep->strand, [conn, code, reason = std::string(reason)] { conn->close_local(code, reason); });
}

asio::awaitable<CloseInfo> Connection::closed() {
  auto hold = hold_;
  auto conn = hold->core;
  auto init = [conn](auto handler) {
    auto op = make_op<std::exception_ptr, CloseInfo>(std::move(handler), conn->ep->io, conn->ep->strand, conn);
    asio::post(conn->ep->strand, [conn, op = std::move(op)]() mutable { conn->wait_closed(std::move(op)); });
  };
  CloseInfo info = co_await initiate<void(std::exception_ptr, CloseInfo)>(init);
  co_return info;
}

std::optional<CloseInfo> Connection::close_info() const { return hold_->core->close_info(); }
asio::ip::udp::endpoint Connection::remote_endpoint() const { return hold_->core->remote; }
bool Connection::is_server() const { return hold_->core->server; }
asio::any_io_executor Connection::get_executor() const { return hold_->core->ep->io; }

// ---------------------------------------------------------------------------------------------
// Incoming attempts

Incoming::Incoming(std::shared_ptr<IncomingCore> core, std::shared_ptr<EndpointHold> hold)
    : core_(std::move(core)), hold_(std::move(hold)) {}

Incoming& Incoming::operator=(Incoming&& other) noexcept {
  if (this != &other) {
    if (core_) refuse();
    core_ = std::move(other.core_);
    hold_ = std::move(other.hold_);
  }
  return *this;
}

Incoming::~Incoming() {
  if (!core_) return;
  try {
    refuse();
  } catch (...) {
    // The runtime is gone.
  }
}

asio::ip::udp::endpoint Incoming::remote_endpoint() const { return core_->remote; }

asio::awaitable<Connection> Incoming::accept() {
  auto in = std::move(core_);
  auto hold = std::move(hold_);
  if (!in) throw Error("incoming connection attempt was already answered");
  auto ep = hold->core;
  auto init = [ep, in](auto handler) {
    auto op = make_op<std::exception_ptr, std::shared_ptr<ConnHold>>(std::move(handler), ep->io, ep->strand, ep);
    asio::post(ep->strand, [ep, in, op = std::move(op)]() mutable { ep->accept(in, std::move(op)); });
  };
  auto conn = co_await initiate<void(std::exception_ptr, std::shared_ptr<ConnHold>)>(init);
  co_return Connection(std::move(conn));
}

void Incoming::refuse() {
  auto in = std::move(core_);
  auto hold = std::move(hold_);
  if (!in) return;
  auto ep = hold->core;
  asio::post(ep->strand, [ep, in, hold] { ep->refuse(in); });
}

// ---------------------------------------------------------------------------------------------
// Endpoint

asio::awaitable<Connection> QuicEndpoint::connect(asio::ip::udp::endpoint remote, std::string server_name) const {
  auto hold = hold_;
  auto ep = hold->core;
  try {
    auto init = [ep, remote, name = std::move(server_name)](auto handler) {
      auto op = make_op<std::exception_ptr, std::shared_ptr<ConnHold>>(std::move(handler), ep->io, ep->strand, ep);
      asio::post(ep->strand, [ep, remote, name, op = std::move(op)]() mutable {
        ep->connect(remote, std::move(name), std::move(op));
      });
    };
    auto conn = co_await initiate<void(std::exception_ptr, std::shared_ptr<ConnHold>)>(init);
    co_return Connection(std::move(conn));
  } catch (...) {
    rethrow_with_context(fmt::format("connect to {}", fmt::streamed(remote)));
  }
}

asio::awaitable<std::optional<Incoming>> QuicEndpoint::accept_incoming() const {
  auto hold = hold_;
  auto ep = hold->core;
  auto init = [ep](auto handler) {
    auto op = make_op<std::exception_ptr, std::shared_ptr<IncomingCore>>(std::move(handler), ep->io, ep->strand, ep);
    asio::post(ep->strand, [ep, op = std::move(op)]() mutable { ep->accept_incoming(std::move(op)); });
  };
  auto in = co_await initiate<void(std::exception_ptr, std::shared_ptr<IncomingCore>)>(init);
  if (!in) co_return std::nullopt;
  co_return Incoming(std::move(in), hold);
}

asio::awaitable<Connection> QuicEndpoint::accept() const {
  const QuicEndpoint self = *this;  // the coroutine may outlive the handle it was called on
  for (;;) {
    auto incoming = co_await self.accept_incoming();
    if (!incoming) throw Error("endpoint no longer accepts connections");
    try {
      co_return co_await incoming->accept();
    } catch (const QuicConnectionError&) {
      // A failed handshake: wait for the next attempt.
    }
  }
}

asio::ip::udp::endpoint QuicEndpoint::local_endpoint() const { return hold_->core->local; }
const std::vector<std::uint8_t>& QuicEndpoint::certificate_der() const { return hold_->core->tls->cert_der; }
asio::any_io_executor QuicEndpoint::get_executor() const { return hold_->core->io; }

// ---------------------------------------------------------------------------------------------
// Factories

namespace {

QuicEndpoint build_endpoint(asio::any_io_executor executor, asio::ip::udp::endpoint bind,
                            std::shared_ptr<const ServerCertVerifier> verifier, EndpointIdentity identity,
                            bool skip_key_check);

}  // namespace

QuicEndpoint make_quic_endpoint(asio::any_io_executor executor, asio::ip::udp::endpoint bind,
                                std::shared_ptr<const ServerCertVerifier> verifier) {
  EndpointIdentity identity = generate_endpoint_identity();
  return build_endpoint(std::move(executor), bind, std::move(verifier), std::move(identity), false);
}

QuicEndpoint make_quic_endpoint_with_identity(asio::any_io_executor executor, asio::ip::udp::endpoint bind,
                                              std::shared_ptr<const ServerCertVerifier> verifier,
                                              std::vector<std::uint8_t> cert_der,
                                              std::vector<std::uint8_t> key_pkcs8_der) {
  return build_endpoint(std::move(executor), bind, std::move(verifier),
                        EndpointIdentity{std::move(cert_der), std::move(key_pkcs8_der)}, true);
}

QuicEndpoint make_relay_endpoint(asio::any_io_executor executor, asio::ip::udp::endpoint bind,
                                 std::optional<Fingerprint> fingerprint) {
  if (!fingerprint) throw Error("make_relay_endpoint called with None fingerprint; refusing an unpinned relay connection");
  auto verifier = std::make_shared<FingerprintVerifier>(std::string(kPeerServerName), *fingerprint);
  return make_quic_endpoint(std::move(executor), bind, std::move(verifier));
}

namespace {

// The io_context behind an executor, through any strands around it; null for other contexts.
asio::io_context* io_context_of(const asio::any_io_executor& executor) {
  using Tracked = asio::io_context::basic_executor_type<std::allocator<void>, 4>;  // outstanding work tracked
  if (auto* e = executor.target<asio::io_context::executor_type>()) return &e->context();
  if (auto* e = executor.target<Tracked>()) return &e->context();
  if (auto* s = executor.target<asio::strand<asio::io_context::executor_type>>()) {
    return &s->get_inner_executor().context();
  }
  if (auto* s = executor.target<asio::strand<asio::any_io_executor>>()) return io_context_of(s->get_inner_executor());
  return nullptr;
}

QuicEndpoint build_endpoint(asio::any_io_executor executor, asio::ip::udp::endpoint bind,
                            std::shared_ptr<const ServerCertVerifier> verifier, EndpointIdentity identity,
                            bool skip_key_check) {
  if (!verifier) throw Error("QUIC endpoint needs a server certificate verifier");
  std::unique_ptr<TlsContext> tls = with_context("build TLS configuration", [&] {
    return make_tls_context(std::move(identity), skip_key_check);
  });
  const TransportSettings server_settings = installed_transport_settings();
  const TransportSettings client_settings = installed_transport_settings();
  if (!executor) throw Error("QUIC endpoint needs a running async runtime");
  // Whatever executor it is handed (a strand, say), the endpoint runs its own strand over the
  // io_context's threads, through the io_context's own executor type.
  asio::io_context* io_context = io_context_of(executor);
  if (io_context == nullptr) throw Error("QUIC endpoint needs an io_context executor");
  auto core = std::make_shared<EndpointCore>(io_context->get_executor(), std::move(tls), server_settings,
                                             client_settings, std::move(verifier));
  core->bind(bind);
  core->start();
  return QuicEndpoint(std::make_shared<EndpointHold>(std::move(core)));
}

}  // namespace

}  // namespace brimvale::transport
