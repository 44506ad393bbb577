#include "win/clip_bridge/clip_bridge_supervisor.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "brimvale/base/error.hpp"
#include "brimvale/logging/logging.hpp"
#include "brimvale/platform/host.hpp"
#include "brimvale/runtime/blocking_pool.hpp"
#include "brimvale/runtime/spawn.hpp"
#include "win/spawn/session_launch.hpp"

namespace asio = boost::asio;

namespace brimvale::host_service::win::clip_bridge {
namespace {

constexpr std::string_view kTarget = kClipBridgeLogTarget;

// A stop of the task itself (not a failure of the pipe): it passes through untouched.
bool clip_bridge_cancelled(const boost::system::system_error& e) { return e.code() == asio::error::operation_aborted; }

// Waits for the started bridge to connect. A client with another process id is closed with a
// WARN and the wait goes on. Throws the wait's error; cancellable.
asio::awaitable<platform::PipeHandle> wait_for_bridge(asio::local::stream_protocol::acceptor& acceptor,
                                                      std::uint32_t bridge_pid) {
  for (;;) {
    auto [ec] = co_await acceptor.async_wait(asio::socket_base::wait_read, asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    if (ec) throw Error(ipc::pipe_error_text(ec));
    platform::PipeHandle client;
    try {
      client = platform::accept_pipe_client(acceptor.native_handle());
    } catch (const platform::PipeError& e) {
      if (e.busy()) continue;  // the client went before it was taken
      throw;
    }
    const auto peer = platform::peer_credentials(client.get());
    if (peer.pid >= 0 && static_cast<std::uint32_t>(peer.pid) == bridge_pid) co_return client;
    BV_LOG_WARN(kTarget, "clip-bridge supervisor: refused a pipe client that is not the spawned bridge",
                log::field("peer_pid", peer.pid), log::field("peer_uid", peer.uid), log::field("bridge_pid", bridge_pid));
  }
}

// The read loop: returns when reading stops, having logged why.
asio::awaitable<void> clip_bridge_reader(ipc::PipeReader& reader, session::VideoFanoutSender& fanout) {
  for (;;) {
    proto::ClipboardBridgeEvent event;
    try {
      event = co_await ipc::read_clip_bridge_event(reader);
    } catch (const boost::system::system_error& e) {
      if (clip_bridge_cancelled(e)) throw;
      BV_LOG_INFO(kTarget, "clip-bridge reader: pipe closed", log::error_field("error", e));
      co_return;
    } catch (const std::exception& e) {
      BV_LOG_INFO(kTarget, "clip-bridge reader: pipe closed", log::error_field("error", e));
      co_return;
    }
    if (const auto* hello = std::get_if<proto::clip_bridge_event::Hello>(&event)) {
      BV_LOG_INFO(kTarget, "clip-bridge: Hello received", log::field("pid", hello->pid),
                  log::field("session_id", hello->session_id));
      continue;
    }
    auto& list = std::get<proto::clip_bridge_event::ClipboardFileList>(event);
    BV_LOG_INFO(kTarget, "clip-bridge: ClipboardFileList → forwarding as AgentEvent for relay",
                log::field("n", list.files.size()));
    auto item = std::make_shared<const host_engine::ViewerOutbound>(host_engine::viewer_outbound::Agent{
        proto::AgentEvent(proto::agent_event::ClipboardFileList{std::move(list.files)})});
    if (fanout.send(std::move(item)) == 0) {
      BV_LOG_WARN(kTarget, "clip-bridge reader: no viewer subscribed; exiting");
      co_return;
    }
  }
}

}  // namespace

asio::awaitable<void> clip_bridge_writer(ipc::PipeWriter writer, session::ClipBridgeReceiver commands) {
  for (;;) {
    auto command = co_await commands.recv();
    if (!command) break;
    try {
      co_await ipc::write_clip_bridge_command(writer, *command);
      BV_LOG_DEBUG(kTarget, "clip-bridge writer: command forwarded");
    } catch (const boost::system::system_error& e) {
      if (clip_bridge_cancelled(e)) throw;
      BV_LOG_WARN(kTarget, "clip-bridge writer: pipe write failed; exiting", log::error_field("error", e));
      break;
    } catch (const std::exception& e) {
      BV_LOG_WARN(kTarget, "clip-bridge writer: pipe write failed; exiting", log::error_field("error", e));
      break;
    }
  }
  BV_LOG_INFO(kTarget, "clip-bridge writer task ended");
}

asio::awaitable<void> supervise_clip_bridge(ClipBridgeInputs inputs) {
  const std::string_view pipe_name = spawn::kClipBridgePipe;
  BV_LOG_INFO(kTarget, "clip-bridge supervisor: starting", log::field("session", inputs.session),
              log::display("path", inputs.bridge.string()), log::display("pipe", pipe_name));
  const auto executor = co_await asio::this_coro::executor;

  // Created before the bridge starts, so that its first attempt finds the pipe.
  std::optional<platform::NamedPipeListener> listener;
  asio::local::stream_protocol::acceptor acceptor(executor);
  try {
    listener.emplace(inputs.host->pipes().listen(pipe_name));
    platform::PipeHandle fd = listener->release_socket();
    acceptor.assign(asio::local::stream_protocol(), fd.get());
    (void)fd.release();  // the acceptor owns it now
  } catch (const std::exception&) {
    throw Error(fmt::format("create pipe server {}", pipe_name), std::current_exception());
  }

  const platform::Host* host = inputs.host;
  auto launch = [host, bridge = inputs.bridge, session = inputs.session] {
    return spawn::spawn_clip_bridge_in_session(*host, bridge, session);
  };
  platform::SpawnedProcess bridge = co_await inputs.pool->run(std::move(launch));
  BV_LOG_INFO(kTarget, "clip-bridge supervisor: process spawned");

  platform::PipeHandle connected;
  try {
    connected = co_await wait_for_bridge(acceptor, bridge.pid);
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;
    throw Error("wait for clip-bridge pipe client", std::current_exception());
  } catch (const std::exception&) {
    throw Error("wait for clip-bridge pipe client", std::current_exception());
  }
  BV_LOG_INFO(kTarget, "clip-bridge supervisor: bridge connected to pipe");
  // One bridge per run: nobody else is taken from the listening socket.
  acceptor.close();

  const auto peer = platform::peer_credentials(connected.get());
  auto pipe = ipc::make_shared_pipe(executor, std::move(connected), peer);
  auto writer = runtime::spawn(executor, clip_bridge_writer(std::move(pipe.writer), std::move(inputs.commands)));

  co_await clip_bridge_reader(pipe.reader, inputs.fanout);

  writer.abort();
  try {
    co_await writer.join();
  } catch (...) {
    // Its outcome does not matter once it has ended.
  }
  // Through the launch's handle, which names this very process even if its id is reused.
  (void)bridge.process.terminate();
  BV_LOG_INFO(kTarget, "clip-bridge supervisor: ended (terminated bridge process)", log::field("pid", bridge.pid));
}

}  // namespace brimvale::host_service::win::clip_bridge
