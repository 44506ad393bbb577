#include "main/daemon.hpp"

#include <malloc.h>

#include <csignal>
#include <exception>
#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "brimvale/base/error.hpp"
#include "brimvale/base/os_error.hpp"
#include "brimvale/codec/h264_encoder.hpp"
#include "brimvale/logging/logging.hpp"
#include "brimvale/runtime/clock.hpp"
#include "brimvale/runtime/channel_end.hpp"
#include "brimvale/runtime/failure_of.hpp"
#include "brimvale/runtime/spawn.hpp"
#include "main/clipboard_routines.hpp"
#include "main/dispatcher.hpp"
#include "main/file_work.hpp"
#include "main/log_target.hpp"
#include "main/named_thread.hpp"
#include "main/outbound_writer.hpp"

namespace brimvale::capture_agent {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

std::string audio_hint(const std::string& pipe_path, std::string_view text) {
  return fmt::format("open audio pipe {}: {} (is brimvale-host-service running?)", pipe_path, text);
}

// Writes every audio event on the audio pipe until the queue closes or a write fails.
asio::awaitable<void> audio_pipe_writer(EventReceiver packets, ipc::PipeWriter writer) {
  for (;;) {
    auto event = co_await packets.recv();
    if (!event) co_return;
    if (const std::exception_ptr failure = co_await runtime::failure_of(write_agent_frame(writer, *event))) {
      BV_LOG_WARN(kAgentLogTarget, "audio pipe write failed; audio writer exiting", log::error_field("error", failure));
      co_return;
    }
  }
}

// Without an audio pipe the audio events are received and dropped.
asio::awaitable<void> drain_audio_packets(EventReceiver packets) {
  while (co_await packets.recv()) {
  }
}

// Sends `exiting`, waiting at most kExitingSendTimeout for room; dropped silently otherwise.
asio::awaitable<void> send_exiting(EventSender& events) {
  (void)co_await send_within(events, proto::agent_event::Exiting{}, kExitingSendTimeout);
}

// Announces the host's monitors, the primary one selected; dropped when there is no room.
void announce_monitors(AgentHost& host, EventSender& events) {
  std::vector<proto::MonitorInfo> list;
  try {
    list = host.enumerate_monitors();
  } catch (const std::exception& e) {
    BV_LOG_WARN(kAgentLogTarget, "monitor enumerate failed at startup", log::error_field("error", e));
    return;
  }
  for (auto& monitor : list) monitor.is_selected = monitor.is_primary;
  events.try_send(proto::agent_event::MonitorsChanged{proto::MonitorList{std::move(list)}});
}

}  // namespace

asio::awaitable<std::optional<ipc::PipeWriter>> open_audio_pipe(const ServiceEndpoint& endpoint,
                                                                const std::string& pipe_path) {
  const auto executor = co_await asio::this_coro::executor;
  unsigned busy = 0;
  std::optional<std::string> failure;
  for (;;) {
    try {
      auto handle = open_service_pipe(endpoint, pipe_path);
      const auto server = platform::peer_credentials(handle.get());
      auto pipe = ipc::make_shared_pipe(executor, std::move(handle), server);
      BV_LOG_INFO(kAgentLogTarget, "audio pipe connected");
      co_return std::optional<ipc::PipeWriter>(std::move(pipe.writer));
    } catch (const platform::PipeError& e) {
      if (!e.busy()) {
        failure = audio_hint(pipe_path, e.what());
      } else if (++busy > kAudioPipeBusyWaitsMax) {
        failure = fmt::format("audio pipe {} busy timeout", pipe_path);
      }
    } catch (const std::exception& e) {
      failure = audio_hint(pipe_path, e.what());
    }
    if (failure) break;
    if (endpoint.on_busy_retry) endpoint.on_busy_retry();
    asio::steady_timer timer(executor, kPipeBusyRetryDelay);
    co_await timer.async_wait(asio::use_awaitable);
  }
  BV_LOG_WARN(kAgentLogTarget, "audio pipe connect failed; host audio disabled for this agent",
              log::display("error", *failure));
  co_return std::nullopt;
}

std::size_t clean_clipboard_temp(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) return 0;
  const auto cutoff = fs::file_time_type::clock::now() - kClipboardPasteDirMaxAge;
  std::size_t removed = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const auto& entry = *it;
    std::error_code entry_ec;
    const auto written = entry.last_write_time(entry_ec);
    if (entry_ec || !(written < cutoff)) continue;
    // Only paste folders are removed; anything else under the root stays.
    std::error_code remove_ec;
    if (!entry.is_directory(entry_ec) || entry.is_symlink(entry_ec)) {
      remove_ec = std::make_error_code(std::errc::not_a_directory);
    } else {
      fs::remove_all(entry.path(), remove_ec);
    }
    if (remove_ec) {
      BV_LOG_DEBUG(kAgentLogTarget, "clipboard temp cleanup: remove_dir_all failed",
                   log::display("error", os_error_text(remove_ec)), log::display("path", entry.path().string()));
    } else {
      ++removed;
    }
  }
  if (removed > 0) {
    BV_LOG_INFO(kAgentLogTarget, "clipboard temp cleanup: reaped stale paste dirs", log::field("removed", removed),
                log::display("base", root.string()));
  }
  return removed;
}

namespace {

// The hardware encoders' trials take up to a few hundred milliseconds: made as soon as the
// service is reached, while no viewer waits, they are off the first picture's path.
asio::awaitable<void> settle_encoders(runtime::BlockingPool* pool) {
  co_await pool->run([] {
    codec::settle_encoder_candidates();
    // The trials' encoders are gone: their heap goes back to the system while the agent waits.
    ::malloc_trim(0);
  });
}

}  // namespace

asio::awaitable<bool> send_within(EventSender& events, proto::AgentEvent event, std::chrono::steady_clock::duration limit) {
  auto first = co_await (events.send(std::move(event)) || runtime::steady_sleep(limit));
  co_return first.index() == 0 && std::get<0>(first);
}

asio::awaitable<void> run_daemon(DaemonOptions options) {
  const auto executor = co_await asio::this_coro::executor;
  auto& host = options.host;
  auto& pool = *options.pool;

  std::optional<ipc::SharedPipe> service;
  try {
    service.emplace(co_await connect_and_handshake(options.endpoint, options.pipe_path, options.session_id));
  } catch (const std::exception&) {
    throw Error("connect+handshake", std::current_exception());
  }
  BV_LOG_INFO(kAgentLogTarget, "handshake ok");
  runtime::spawn(executor, settle_encoders(&pool));

  auto audio_writer = co_await open_audio_pipe(options.endpoint, options.audio_pipe_path);
  auto& file_pool = options.file_pool != nullptr ? *options.file_pool : pool;
  const platform::Environment file_environment = options.file_environment.value_or(options.environment);
  // The paste folders are the file operations' own: their upkeep has the same rights.
  co_await file_pool.run([root = clipboard_temp_root(file_environment)] { (void)clean_clipboard_temp(root); });

  auto [events, events_rx] = runtime::mpsc_channel<proto::AgentEvent>(kAgentEventQueueCapacity);
  auto [packets, packets_rx] = runtime::mpsc_channel<proto::AgentEvent>(kAudioPacketQueueCapacity);
  auto cells = std::make_shared<AgentCells>();
  auto [input, input_rx] = input::make_input_queue();
  std::optional<EventSender> own_events(std::move(events));

  auto input_thread = NamedThread::spawn(
      "brimvale-capture-agent-input",
      [host, rx = std::make_shared<InputReceiver>(std::move(input_rx))] { host->run_input_loop(std::move(*rx)); },
      "spawn input thread");
  announce_monitors(*host, *own_events);

  auto safe_root = options.safe_root ? options.safe_root : std::make_shared<path_check::SafeRoot>(options.environment);
  file_ops::FileOpContext file_context{
      safe_root,
      std::shared_ptr<const std::atomic<bool>>(options.process, &options.process->file_transfer_unrestricted),
      std::shared_ptr<const std::atomic<bool>>(cells, &cells->capture.shutdown_flag),
      &file_pool,
      file_environment,
      clipboard_temp_root(file_environment),
  };
  FileWorkFactory make_file_work = [file_context, executor] { return make_agent_file_work(file_context, executor); };
  // Shared with the dispatcher, and finished here too when a stop cuts the dispatcher short.
  auto locks = std::make_shared<WorkstationLocks>(host, *own_events, &pool, executor);
  auto dispatcher = runtime::spawn(
      executor, dispatch_agent_bound(DispatcherInputs{std::move(service->reader), input, *own_events, cells,
                                                      options.process, host, &pool, std::move(make_file_work), locks}));
  auto cursor_thread = NamedThread::spawn(
      "brimvale-capture-agent-cursor",
      [host, tx = *own_events, cells, process = options.process]() mutable {
        // Asleep until the service asks for pictures (or the run ends).
        if (cells->capture_demand.wait_requested()) host->run_cursor_loop(std::move(tx), cells, process);
      },
      "spawn cursor probe thread");
  auto outbound = runtime::spawn(executor, outbound_writer(std::move(events_rx), std::move(service->writer)));
  service.reset();
  if (audio_writer) {
    runtime::spawn(executor, audio_pipe_writer(std::move(packets_rx), std::move(*audio_writer)));
  } else {
    runtime::spawn(executor, drain_audio_packets(std::move(packets_rx)));
  }
  auto clipboard_thread = NamedThread::spawn(
      "brimvale-capture-agent-clipboard",
      [host, tx = *own_events, cells]() mutable { host->clipboard_monitor(std::move(tx), cells); },
      "spawn clipboard monitor thread");
  auto audio_thread = NamedThread::spawn(
      "brimvale-capture-agent-audio", [host, tx = packets, cells]() mutable { host->audio_worker(std::move(tx), cells); },
      "spawn audio worker thread");
  auto encode_thread = std::make_shared<NamedThread>(NamedThread::spawn(
      "brimvale-capture-agent-encode",
      [host, tx = *own_events, in = input, cells, process = options.process]() mutable {
        // No back-end, encoder or scanner until the service asks for pictures.
        if (cells->capture_demand.wait_requested()) {
          try {
            host->run_capture_loop(CaptureCells{cells, process}, std::move(tx), std::move(in));
          } catch (const std::exception& e) {
            BV_LOG_ERROR(kAgentLogTarget, "capture+encode loop exited", log::error_field("error", e));
          }
        }
        cells->capture_demand.capture_ended();
      },
      "spawn capture+encode thread"));

  // Running: the dispatcher's end is the agent's signal to stop, and so is SIGTERM (the
  // service stopping the agent), which gets the same orderly end: local input given back,
  // the display modes and the wallpaper restored.
  asio::signal_set stop_signal(executor, SIGTERM);
  try {
    auto ended = co_await (dispatcher.join() || stop_signal.async_wait(asio::use_awaitable));
    if (ended.index() == 1) {
      BV_LOG_INFO(kAgentLogTarget, "stop requested (SIGTERM); ending the run");
      dispatcher.abort();
    }
  } catch (...) {
  }
  // A lock the viewer asked for is reported while the service still reads.
  co_await locks->finish();
  cells->capture.shutdown_flag = true;
  cells->stop_wake.stop();
  cells->capture_demand.stop();
  co_await send_exiting(*own_events);
  own_events.reset();
  try {
    co_await outbound.join();
  } catch (...) {
  }
  co_await pool.run([encode_thread] { encode_thread->join(); });
  // The cursor thread sees the flag within one pass (its sends fail once the writer is gone);
  // it holds an X connection, which must not outlive the run.
  co_await pool.run([&cursor_thread] { cursor_thread.join(); });
  // No thread outlives the run: each uses its cells and the host's X connections. The
  // clipboard and audio threads see the flag at their next turn (their pauses end at once),
  // the input thread once the last input sender is gone.
  co_await pool.run([&clipboard_thread] { clipboard_thread.join(); });
  co_await pool.run([&audio_thread] { audio_thread.join(); });
  runtime::done_sending(std::move(input));
  co_await pool.run([&input_thread] { input_thread.join(); });

  try {
    host->set_wallpaper_removed(false);
  } catch (const std::exception& e) {
    BV_LOG_WARN(kAgentLogTarget, "wallpaper restore on shutdown failed", log::error_field("error", e));
  }
  {
    const auto monitor = cells->capture.selected_monitor.get();
    try {
      host->restore_display_modes(monitor, cells->resolution_changed_flag);
    } catch (const std::exception& e) {
      BV_LOG_WARN(kAgentLogTarget,
                  "display-resolution restore on shutdown failed; host may be stuck at non-default mode until reboot",
                  log::error_field("error", e));
    }
  }
  BV_LOG_INFO(kAgentLogTarget, "brimvale-capture-agent done");
}

}  // namespace brimvale::capture_agent
