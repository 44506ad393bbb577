#include "main/service_channel.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <variant>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "brimvale/base/endian.hpp"
#include "brimvale/base/overloaded.hpp"
#include "brimvale/platform/sessions.hpp"

namespace brimvale::capture_agent {
namespace {

namespace asio = boost::asio;

// The first step of a growing frame body.
constexpr std::size_t kChannelFirstReadBytes = 16 * 1024;
constexpr std::string_view kLongPipePrefix = R"(\\?\pipe\)";

std::string service_hint(std::string_view pipe_path, std::string_view text) {
  return fmt::format("open {}: {} (is brimvale-host-service running?)", pipe_path, text);
}

}  // namespace

std::uint32_t current_session_id() {
  return platform::session_of_process(::getpid()).value_or(kUnknownSessionId);
}

platform::PipeHandle open_service_pipe(const ServiceEndpoint& endpoint, std::string_view pipe_path) {
  // Both spellings name the one pipe namespace; the stand-in knows the first.
  std::string name(pipe_path);
  if (name.starts_with(kLongPipePrefix)) name = std::string(platform::kPipeNamePrefix) + name.substr(kLongPipePrefix.size());
  auto handle = endpoint.pipes.connect(name);
  const auto server = platform::peer_credentials(handle.get());
  if (server.uid != endpoint.service_uid) {
    throw Error(fmt::format("pipe is served by uid {}, not the host service", server.uid));
  }
  return handle;
}

asio::awaitable<ipc::SharedPipe> connect_and_handshake(const ServiceEndpoint& endpoint, std::string pipe_path,
                                                       std::uint32_t session_id) {
  const auto executor = co_await asio::this_coro::executor;
  platform::PipeHandle handle;
  for (;;) {
    try {
      handle = open_service_pipe(endpoint, pipe_path);
      break;
    } catch (const platform::PipeError& e) {
      if (!e.busy()) throw Error(service_hint(pipe_path, e.what()));
    } catch (const std::exception& e) {
      throw Error(service_hint(pipe_path, e.what()));
    }
    if (endpoint.on_busy_retry) endpoint.on_busy_retry();
    asio::steady_timer timer(executor, kPipeBusyRetryDelay);
    co_await timer.async_wait(asio::use_awaitable);
  }
  const auto server = platform::peer_credentials(handle.get());
  auto pipe = ipc::make_shared_pipe(executor, std::move(handle), server);

  const proto::Hello hello = proto::hello::Agent{kPipeProtocolVersion, session_id};
  co_await write_json_frame(pipe.writer, hello);
  const auto ack = co_await read_agent_frame<proto::HelloAck>(pipe.reader);
  // Leaving by an exception drops both sides, which closes the pipe.
  std::visit(Overloaded{
                 [](const proto::hello_ack::Ok&) {},
                 [](const proto::hello_ack::VersionMismatch& m) {
                   throw Error(fmt::format("IPC protocol version mismatch (agent={}, service={})",
                                           kPipeProtocolVersion, m.service_version));
                 },
                 [](const proto::hello_ack::Rejected& r) {
                   throw Error(fmt::format("service rejected agent: {}", r.reason));
                 },
             },
             static_cast<const std::variant<proto::hello_ack::Ok, proto::hello_ack::VersionMismatch,
                                            proto::hello_ack::Rejected>&>(ack));
  co_return pipe;
}

asio::awaitable<Bytes> read_agent_frame_body(ipc::PipeReader& reader) {
  std::array<std::uint8_t, 4> word{};
  co_await reader.read_exact(word);
  const std::uint32_t length = load_be32(std::span<const std::uint8_t>(word));
  if (length > kAgentFrameMaxBytes) throw Error(fmt::format("frame too large: {}", length));
  // The body grows as its bytes arrive, so an announced length costs nothing up front.
  Bytes body;
  std::size_t have = 0;
  std::size_t step = std::min<std::size_t>(length, kChannelFirstReadBytes);
  while (have < length) {
    const std::size_t next = std::min<std::size_t>(length, have + step);
    body.resize(next);
    co_await reader.read_exact(std::span<std::uint8_t>(body.data() + have, next - have));
    have = next;
    step = have;
  }
  co_return body;
}

asio::awaitable<void> write_json_frame_body(ipc::PipeWriter& writer, std::string_view body) {
  if (body.size() > kAgentFrameMaxBytes) throw Error(fmt::format("frame too large: {}", body.size()));
  std::array<std::uint8_t, 4> word{};
  store_be32(std::span<std::uint8_t>(word), static_cast<std::uint32_t>(body.size()));
  co_await writer.write_all(word, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(body.data()),
                                                                body.size()));
}

}  // namespace brimvale::capture_agent
