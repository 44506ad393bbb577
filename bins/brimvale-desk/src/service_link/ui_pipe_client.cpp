#include "service_link/ui_pipe_client.hpp"

#include <unistd.h>

#include <array>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "brimvale/base/endian.hpp"
#include "brimvale/base/error.hpp"
#include "brimvale/base/os_error.hpp"
#include "service_link/link_codec.hpp"

namespace asio = boost::asio;

namespace brimvale::desk {

struct UiConnection::Socket {
  asio::local::stream_protocol::socket socket;
};

UiConnection::UiConnection(std::unique_ptr<Socket> socket) : socket_(std::move(socket)) {}
UiConnection::UiConnection(UiConnection&&) noexcept = default;
UiConnection& UiConnection::operator=(UiConnection&&) noexcept = default;
UiConnection::~UiConnection() = default;

namespace {

constexpr uid_t kRootAccount = 0;

// A failed pipe read or write: end of data is "early eof", anything else the system's text.
[[noreturn]] void throw_ui_io_error(const boost::system::error_code& ec) {
  if (ec == asio::error::eof || ec == asio::error::connection_reset || ec == asio::error::broken_pipe) {
    throw Error("early eof");
  }
  throw Error(os_error_text(std::error_code(ec.value(), std::system_category())));
}

asio::awaitable<void> read_ui_bytes(UiConnection& connection, void* into, std::size_t size) {
  if (size == 0) co_return;
  auto [ec, got] = co_await asio::async_read(connection.socket().socket, asio::buffer(into, size),
                                             asio::as_tuple(asio::use_awaitable));
  if (got == size) co_return;
  if (!ec) ec = asio::error::eof;
  throw_ui_io_error(ec);
}

// One frame body: the length is checked before anything of the body is read or allocated.
asio::awaitable<std::string> read_ui_frame(UiConnection& connection) {
  std::array<std::uint8_t, 4> word{};
  co_await read_ui_bytes(connection, word.data(), word.size());
  const std::uint32_t length = load_be32(word.data());
  if (length > kUiFrameReadMaxBytes) throw Error("frame too large: " + std::to_string(length));
  std::string body(length, '\0');
  co_await read_ui_bytes(connection, body.data(), body.size());
  co_return body;
}

asio::awaitable<void> write_ui_frame(UiConnection& connection, const std::string& body) {
  std::array<std::uint8_t, 4> word{};
  store_be32(word.data(), static_cast<std::uint32_t>(body.size()));
  const std::array<asio::const_buffer, 2> parts{asio::buffer(word), asio::buffer(body)};
  auto [ec, written] =
      co_await asio::async_write(connection.socket().socket, parts, asio::as_tuple(asio::use_awaitable));
  if (!ec && written != word.size() + body.size()) ec = asio::error::eof;
  if (ec) throw Error(os_error_text(std::error_code(ec.value(), std::system_category())));
}

template <class Decode>
auto decode_ui_frame(const std::string& body, Decode decode) {
  try {
    return decode(body);
  } catch (const std::exception& e) {
    throw Error("json decode: " + std::string(e.what()));
  }
}

}  // namespace

UiPipeAddress UiPipeAddress::of_process(platform::NamedPipes pipes) {
  return UiPipeAddress{std::move(pipes), ::geteuid()};
}

bool trusted_ui_pipe_server(uid_t server_uid, uid_t own_uid) {
  return server_uid == kRootAccount || server_uid == own_uid;
}

asio::awaitable<UiConnection> open_ui_pipe(const UiPipeAddress& address) {
  auto executor = co_await asio::this_coro::executor;
  platform::PipeHandle handle = address.pipes.connect(kUiPipeName);
  const auto server = platform::peer_credentials(handle.get());
  if (!trusted_ui_pipe_server(server.uid, address.own_uid)) {
    throw Error("pipe server is not the host service (uid " + std::to_string(server.uid) + ")");
  }
  asio::local::stream_protocol::socket socket(executor);
  boost::system::error_code ec;
  socket.assign(asio::local::stream_protocol(), handle.get(), ec);
  if (ec) throw platform::PipeError(ec.value());
  (void)handle.release();
  co_return UiConnection(std::make_unique<UiConnection::Socket>(UiConnection::Socket{std::move(socket)}));
}

asio::awaitable<void> write_hello_frame(UiConnection& connection, const proto::Hello& hello) {
  co_await write_ui_frame(connection, serialize_hello(hello));
}

asio::awaitable<void> write_ui_bound_frame(UiConnection& connection, const proto::UiBound& request) {
  co_await write_ui_frame(connection, serialize_ui_bound(request));
}

asio::awaitable<proto::HelloAck> read_hello_ack(UiConnection& connection) {
  const std::string body = co_await read_ui_frame(connection);
  co_return decode_ui_frame(body, [](const std::string& b) { return deserialize_hello_ack(b); });
}

asio::awaitable<proto::UiEvent> read_ui_event(UiConnection& connection) {
  const std::string body = co_await read_ui_frame(connection);
  co_return decode_ui_frame(body, [](const std::string& b) { return deserialize_ui_event(b); });
}

asio::awaitable<proto::HelloAck> exchange_hello(UiConnection& connection) {
  co_await write_hello_frame(connection, ui_hello());
  co_return co_await read_hello_ack(connection);
}

}  // namespace brimvale::desk
