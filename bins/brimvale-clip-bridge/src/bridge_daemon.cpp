#include "bridge_daemon.hpp"

#include <pthread.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <cerrno>
#include <exception>
#include <fstream>
#include <system_error>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "brimvale/base/error.hpp"
#include "brimvale/logging/logging.hpp"
#include "brimvale/runtime/blocking_pool.hpp"
#include "brimvale/runtime/mpsc.hpp"
#include "brimvale/runtime/spawn.hpp"
#include "clipboard_monitor.hpp"

namespace asio = boost::asio;

namespace brimvale::clip_bridge {
namespace {

// The audit session id of a process that has none.
constexpr std::uint64_t kNoAuditSession = 0xFFFF'FFFFull;
// Where the system keeps no audit sessions there is the one session of the stand-in.
constexpr std::uint32_t kSingleSession = 1;

using OutboundSender = runtime::MpscSender<proto::ClipboardBridgeEvent>;
using OutboundReceiver = runtime::MpscReceiver<proto::ClipboardBridgeEvent>;

asio::awaitable<void> bridge_writer_task(OutboundReceiver events, ipc::PipeWriter writer) {
  for (;;) {
    auto event = co_await events.recv();
    if (!event) {
      BV_LOG_INFO(kLogTarget, "bridge writer task ended (channel closed)");
      co_return;
    }
    try {
      co_await ipc::write_clip_bridge_event(writer, *event);
    } catch (const std::exception& e) {
      // Dropping the receiver makes the monitor's next send fail; the read side ends the daemon.
      BV_LOG_WARN(kLogTarget, "pipe write failed; bridge exiting", log::error_field("error", e));
      co_return;
    }
  }
}

// The monitor on its own detached thread with the default stack size.
void start_monitor_thread(BlockingEventSender send, std::shared_ptr<ClipboardAccess> clipboard,
                          std::shared_ptr<LastClipFiles> last, std::shared_ptr<const std::atomic<bool>> shutdown) {
  struct Start {
    BlockingEventSender send;
    std::shared_ptr<ClipboardAccess> clipboard;
    std::shared_ptr<LastClipFiles> last;
    std::shared_ptr<const std::atomic<bool>> shutdown;
  };
  auto start = std::make_unique<Start>(Start{std::move(send), std::move(clipboard), std::move(last), std::move(shutdown)});
  pthread_t thread{};
  const int rc = ::pthread_create(
      &thread, nullptr,
      [](void* arg) -> void* {
        std::unique_ptr<Start> s(static_cast<Start*>(arg));
        const std::string name(kMonitorThreadName.substr(0, 15));
        ::pthread_setname_np(::pthread_self(), name.c_str());
        clipboard_monitor_thread(std::move(s->send), std::move(s->clipboard), std::move(s->last),
                                 std::move(s->shutdown));
        return nullptr;
      },
      start.get());
  if (rc != 0) {
    throw Error("spawn clipboard monitor thread", std::make_exception_ptr(Error(os_error_text(rc))));
  }
  (void)start.release();
  ::pthread_detach(thread);
}

}  // namespace

std::uint32_t current_session_id() {
  std::ifstream in("/proc/self/sessionid");
  std::uint64_t value = 0;
  if (!(in >> value)) return 0;
  if (value == kNoAuditSession) return kSingleSession;
  return value > 0xFFFF'FFFFull ? 0 : static_cast<std::uint32_t>(value);
}

platform::PipeHandle open_bridge_pipe(const DaemonOptions& options, const std::string& pipe_path) {
  auto handle = options.pipes.connect(pipe_path);
  const auto server = platform::peer_credentials(handle.get());
  if (server.uid != options.service_uid) {
    throw Error(fmt::format("pipe is served by uid {}, not the host service", server.uid));
  }
  return handle;
}

asio::awaitable<void> bridge_daemon(DaemonOptions options, std::string pipe_path, runtime::BlockingPool& pool) {
  BV_LOG_INFO(kLogTarget, "brimvale-clip-bridge daemon starting", log::field("pipe", pipe_path));
  const auto executor = co_await asio::this_coro::executor;

  platform::PipeHandle handle;
  for (int failures = 0;;) {
    try {
      handle = open_bridge_pipe(options, pipe_path);
      break;
    } catch (const std::exception& e) {
      if (++failures == kConnectAttempts) {
        throw Error(fmt::format("connect to brimvale-host-service pipe {} failed after {} attempts: {}", pipe_path,
                                kConnectAttempts, e.what()));
      }
    }
    asio::steady_timer pause(executor, kConnectRetryDelay);
    co_await pause.async_wait(asio::use_awaitable);
  }
  BV_LOG_INFO(kLogTarget, "connected to brimvale-host-service pipe");
  const auto server = platform::peer_credentials(handle.get());
  auto pipe = ipc::make_shared_pipe(executor, std::move(handle), server);

  auto [events_tx, events_rx] = runtime::mpsc_channel<proto::ClipboardBridgeEvent>(kOutboundEventCapacity);
  std::optional<OutboundSender> own_sender(std::move(events_tx));

  // Written here, before the writer task or the monitor exist: always the first frame.
  const proto::clip_bridge_event::Hello hello{static_cast<std::uint32_t>(::getpid()), current_session_id()};
  co_await ipc::write_clip_bridge_event(pipe.writer, hello);
  BV_LOG_INFO(kLogTarget, "sent Hello", log::field("pid", hello.pid), log::field("session_id", hello.session_id));

  auto last = std::make_shared<LastClipFiles>();
  auto shutdown = std::make_shared<std::atomic<bool>>(false);
  auto writer = runtime::spawn(executor, bridge_writer_task(std::move(events_rx), std::move(pipe.writer)));

  BlockingEventSender send = [sender = *own_sender, executor](proto::ClipboardBridgeEvent event) mutable {
    return asio::co_spawn(executor, sender.send(std::move(event)), asio::use_future).get();
  };
  start_monitor_thread(std::move(send), options.clipboard, last, shutdown);

  for (;;) {
    proto::ClipboardBridgeCommand command;
    try {
      command = co_await ipc::read_clip_bridge_command(pipe.reader);
    } catch (const std::exception& e) {
      BV_LOG_INFO(kLogTarget, "inbound pipe closed; bridge exiting", log::error_field("error", e));
      break;
    }
    if (std::holds_alternative<proto::clip_bridge_command::Shutdown>(command)) {
      BV_LOG_INFO(kLogTarget, "Shutdown received; bridge exiting");
      break;
    }
    auto& set = std::get<proto::clip_bridge_command::SetClipboardFiles>(command);
    // The texts to remember and the same strings as the paths to set; not awaited.
    std::vector<std::string> texts = set.paths;
    auto apply = [clipboard = options.clipboard, texts = std::move(texts), paths = std::move(set.paths),
                  last]() mutable { apply_set_clipboard_files(*clipboard, std::move(texts), paths, *last); };
    runtime::spawn(executor, [](runtime::BlockingPool& p, decltype(apply) job) -> asio::awaitable<void> {
      co_await p.run(std::move(job));
    }(pool, std::move(apply)));
  }

  shutdown->store(true);
  own_sender.reset();
  co_await writer.join();
  BV_LOG_INFO(kLogTarget, "brimvale-clip-bridge exiting");
  options.end_process();
}

}  // namespace brimvale::clip_bridge
