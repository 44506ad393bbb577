#include "main/dispatcher.hpp"

#include <exception>
#include <functional>
#include <string>
#include <utility>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "brimvale/base/error.hpp"
#include "brimvale/base/overloaded.hpp"
#include "brimvale/logging/logging.hpp"
#include "brimvale/proto/debug_form.hpp"
#include "brimvale/runtime/channel_end.hpp"
#include "brimvale/runtime/failure_of.hpp"
#include "brimvale/runtime/mpsc.hpp"
#include "brimvale/runtime/spawn.hpp"
#include "main/log_target.hpp"
#include "main/service_channel.hpp"

namespace brimvale::capture_agent {

namespace asio = boost::asio;
namespace ab = proto::agent_bound;

asio::awaitable<BlackoutController> BlackoutController::start(std::shared_ptr<AgentHost> host,
                                                              runtime::BlockingPool& pool) {
  auto [sender, receiver] = runtime::unbounded_channel<BlackoutCommand>();
  std::promise<std::uint32_t> reply;
  auto reply_id = reply.get_future();
  BlackoutController controller;
  controller.host_ = host;
  auto body = [host, commands = std::make_shared<BlackoutReceiver>(std::move(receiver)),
               promise = std::make_shared<std::promise<std::uint32_t>>(std::move(reply))]() mutable {
    host->blackout_worker(std::move(*commands), std::move(*promise));
  };
  try {
    controller.thread_ = std::make_shared<NamedThread>(NamedThread::spawn("gf-blackout-worker", std::move(body), "spawn"));
  } catch (const Error& e) {
    throw Error("failed to spawn blackout worker thread", e.cause());
  }
  controller.thread_id_ = co_await pool.run([f = std::move(reply_id)]() mutable -> std::uint32_t {
    try {
      return f.get();
    } catch (const std::future_error&) {
      return 0;  // the worker ended without replying
    }
  });
  controller.commands_.emplace(std::move(sender));
  co_return controller;
}

void BlackoutController::send(BlackoutCommand command) {
  if (!commands_) throw Error("blackout controller already dropped");
  if (commands_->try_send(command) != runtime::TrySend::Sent) throw Error("blackout worker is gone");
  // The worker sleeps until something happens: the command is such a thing.
  if (thread_id_ != 0) host_->wake_blackout_worker(thread_id_);
}

asio::awaitable<void> BlackoutController::stop(runtime::BlockingPool& pool) {
  commands_.reset();
  if (thread_id_ != 0) host_->wake_blackout_worker(thread_id_);
  if (thread_) {
    co_await pool.run([thread = thread_] { thread->join(); });
    thread_.reset();
  }
}

namespace {

std::string scale_text(const std::optional<CaptureScale>& scale) {
  if (!scale) return "None";
  return fmt::format("Some(({}, {}))", scale->width, scale->height);
}

// The task's state for one run.
class Dispatcher {
 public:
  explicit Dispatcher(DispatcherInputs& in, BlackoutController& blackout, FileWork* files,
                      asio::any_io_executor executor, runtime::MpscSender<std::function<void(AgentHost&)>> actions)
      : in_(in),
        cells_(*in.cells),
        blackout_(blackout),
        files_(files),
        executor_(std::move(executor)),
        actions_(std::move(actions)) {}

  // Carries out one command; true when it was `shutdown`.
  bool handle(const proto::AgentBound& command) {
    // The service talks to the agent only while it serves a session (its first command is the
    // keyframe asked for at the pairing): from then on pictures are wanted.
    if (!std::holds_alternative<ab::HeartbeatPing>(command) && !std::holds_alternative<ab::Shutdown>(command)) {
      cells_.capture_demand.request();
    }
    return std::visit(Overloaded{
                          [](const ab::HeartbeatPing&) { return false; },
                          [this](const ab::InjectInput& c) { return inject_input(c.event); },
                          [this](const ab::ForceKeyframe&) {
                            cells_.capture.keyframe_request = true;
                            in_.host->nudge_cursor();
                            return false;
                          },
                          [this](const ab::SetQuality& c) {
                            cells_.capture.quality = static_cast<std::uint8_t>(c.quality);
                            return false;
                          },
                          [this](const ab::SetMonitor& c) {
                            BV_LOG_INFO(kAgentLogTarget, "AgentBound::SetMonitor received",
                                        log::field("monitor_id", c.id));
                            cells_.capture.selected_monitor.set(c.id);
                            return false;
                          },
                          [this](const ab::LockWorkstation&) { return lock_workstation(); },
                          [this](const ab::SetInputDisabled& c) { return set_input_disabled(c.disabled); },
                          [this](const ab::SetBlackout& c) { return set_blackout(c.enabled); },
                          [this](const ab::SetWallpaperRemoved& c) { return set_wallpaper_removed(c.removed); },
                          [this](const ab::SetShowHostCursor& c) {
                            const bool prev = in_.process->show_host_cursor.exchange(c.shown);
                            BV_LOG_INFO(kAgentLogTarget,
                                        "AgentBound::SetShowHostCursor applied (BitBlt cursor inclusion)",
                                        log::field("shown", c.shown), log::field("prev", prev));
                            return false;
                          },
                          [this](const ab::SetFileTransferUnrestricted& c) {
                            in_.process->file_transfer_unrestricted = c.unrestricted;
                            BV_LOG_INFO(kAgentLogTarget,
                                        "AgentBound::SetFileTransferUnrestricted applied (file-op safe-root toggle)",
                                        log::field("unrestricted", c.unrestricted));
                            return false;
                          },
                          [this](const ab::SetPaused& c) {
                            const bool prev = cells_.capture.paused.exchange(c.paused);
                            if (prev && !c.paused) cells_.capture.keyframe_request = true;
                            BV_LOG_INFO(kAgentLogTarget, "AgentBound::SetPaused applied (capture-loop frame drop toggle)",
                                        log::field("prev", prev), log::field("new_paused", c.paused));
                            return false;
                          },
                          [this](const ab::SetDisplayResolution& c) { return set_display_resolution(c); },
                          [this](const ab::SetCaptureScale& c) {
                            std::optional<CaptureScale> scale;
                            if (c.width != 0 && c.height != 0) scale = CaptureScale{c.width, c.height};
                            cells_.capture.capture_scale.set(scale);
                            cells_.capture.keyframe_request = true;
                            BV_LOG_INFO(kAgentLogTarget, "AgentBound::SetCaptureScale applied",
                                        log::display("new_scale", scale_text(scale)));
                            return false;
                          },
                          [this](const ab::FileOp& c) { return file_op(c); },
                          [this](const ab::FileTransferChunk& c) { return upload_chunk(c); },
                          [this](const ab::FileTransferDownloadCredit& c) {
                            if (files_) files_->add_download_credit(c.transfer_id, c.bytes);
                            return false;
                          },
                          [this](const ab::SetBlackoutLists& c) { return set_blackout_lists(c); },
                          [this](const ab::OpenSystemPanel& c) { return open_system_panel(c.panel); },
                          [this](const ab::SetClipboardFiles& c) {
                            on_pool([paths = c.paths](AgentHost& host, AgentCells& cells) mutable {
                              host.set_host_clipboard_files(std::move(paths), cells);
                            });
                            return false;
                          },
                          [this](const ab::SetAudioCapture& c) {
                            const bool prev = cells_.audio_capture_flag.exchange(c.enabled);
                            cells_.stop_wake.notify();
                            BV_LOG_INFO(kAgentLogTarget, "AgentBound::SetAudioCapture applied",
                                        log::field("prev", prev), log::field("enabled", c.enabled));
                            return false;
                          },
                          [](const ab::Shutdown&) { return true; },
                      },
                      static_cast<const AgentBound::variant&>(command));
  }

 private:
  using AgentBound = proto::AgentBound;

  bool inject_input(const proto::InputEvent& event) {
    if (const auto* text = std::get_if<proto::input_event::ClipboardText>(&event)) {
      on_pool([t = text->text](AgentHost& host, AgentCells& cells) mutable {
        host.set_host_clipboard_text(std::move(t), cells);
      });
    } else if (const auto* image = std::get_if<proto::input_event::ClipboardImage>(&event)) {
      on_pool([png = image->png](AgentHost& host, AgentCells& cells) mutable {
        host.set_host_clipboard_image(std::move(png), cells);
      });
    } else if (in_.input.try_send(InputItem(input::input_command::Event{event})) != runtime::TrySend::Sent) {
      BV_LOG_WARN(kAgentLogTarget, "input thread channel closed; agent will skip InputEvents");
    }
    return false;
  }

  // Asked and confirmed off the loop (workstation_lock.hpp): the viewer's next command is read
  // at once.
  bool lock_workstation() {
    in_.locks->lock();
    return false;
  }

  bool set_input_disabled(bool disabled) {
    try {
      in_.host->set_input_disabled(disabled);
      BV_LOG_INFO(kAgentLogTarget, "AgentBound::SetInputDisabled OK", log::field("disabled", disabled));
    } catch (const std::exception& e) {
      BV_LOG_WARN(kAgentLogTarget, "set_input_disabled failed", log::error_field("error", e),
                  log::field("disabled", disabled));
    }
    return false;
  }

  bool set_blackout(bool enabled) {
    try {
      blackout_.send(enabled ? BlackoutCommand::Show : BlackoutCommand::Hide);
      BV_LOG_INFO(kAgentLogTarget, "AgentBound::SetBlackout dispatched", log::field("enabled", enabled));
    } catch (const std::exception& e) {
      BV_LOG_WARN(kAgentLogTarget, "blackout dispatch failed", log::error_field("error", e),
                  log::field("enabled", enabled));
    }
    return false;
  }

  bool set_wallpaper_removed(bool removed) {
    in_turn([removed](AgentHost& host) {
      try {
        host.set_wallpaper_removed(removed);
        BV_LOG_INFO(kAgentLogTarget, "AgentBound::SetWallpaperRemoved OK", log::field("removed", removed));
      } catch (const std::exception& e) {
        BV_LOG_WARN(kAgentLogTarget, "set_wallpaper_removed failed", log::error_field("error", e),
                    log::field("removed", removed));
      }
    });
    return false;
  }

  bool set_display_resolution(const ab::SetDisplayResolution& c) {
    // Copied out first: the lock is never held across the display call.
    const auto monitor = cells_.capture.selected_monitor.get();
    try {
      const auto [w, h] = in_.host->set_display_resolution(monitor, c.width, c.height);
      BV_LOG_INFO(kAgentLogTarget, "AgentBound::SetDisplayResolution applied", log::field("req_w", c.width),
                  log::field("req_h", c.height), log::field("applied_w", w), log::field("applied_h", h));
      cells_.resolution_changed_flag = c.width != 0 || c.height != 0;
      cells_.capture.keyframe_request = true;
    } catch (const std::exception& e) {
      BV_LOG_WARN(kAgentLogTarget, "set_display_resolution failed", log::error_field("error", e),
                  log::field("width", c.width), log::field("height", c.height));
    }
    return false;
  }

  bool file_op(const ab::FileOp& c) {
    if (files_) {
      files_->start_file_op(c.req, in_.events);
    } else {
      BV_LOG_WARN(kAgentLogTarget, "file_op_task failed",
                  log::display("error", "file operations are not available in this build"),
                  log::field("request_id", c.req.request_id));
    }
    return false;
  }

  bool upload_chunk(const ab::FileTransferChunk& c) {
    if (files_) {
      files_->start_upload_chunk(c.transfer_id, c.offset, c.bytes, in_.events);
    } else {
      BV_LOG_WARN(kAgentLogTarget, "upload_chunk_task failed",
                  log::display("error", "file transfers are not available in this build"),
                  log::field("transfer_id", c.transfer_id), log::field("offset", c.offset));
    }
    return false;
  }

  bool set_blackout_lists(const ab::SetBlackoutLists& c) {
    try {
      in_.host->apply_blackout_lists(c.window_classes, c.title_patterns);
    } catch (const std::exception& e) {
      BV_LOG_WARN(kAgentLogTarget, "apply_blackout_lists failed", log::error_field("error", e));
    }
    return false;
  }

  bool open_system_panel(proto::SystemPanel panel) {
    in_turn([panel](AgentHost& host) {
      try {
        host.open_system_panel(panel);
        BV_LOG_INFO(kAgentLogTarget, "AgentBound::OpenSystemPanel OK", log::display("panel", proto::debug_form(panel)));
      } catch (const std::exception& e) {
        BV_LOG_WARN(kAgentLogTarget, "open_system_panel failed", log::error_field("error", e),
                    log::display("panel", proto::debug_form(panel)));
      }
    });
    return false;
  }

  // The actions that start the user's programs or wait for the desktop (a panel watched for
  // its first moments, the desktop's settings read back) run on the blocking pool, so the next
  // command is read at once; one at a time, in the order they came, so that a removal is never
  // overtaken by the restore that follows it.
  void in_turn(std::function<void(AgentHost&)> action) {
    if (actions_.try_send(std::move(action)) != runtime::TrySend::Sent) {
      BV_LOG_WARN(kAgentLogTarget, "host action dropped: the agent is ending");
    }
  }

 public:
  // Works the queued actions off until the queue is closed and empty (see finish_actions).
  static asio::awaitable<void> run_actions(runtime::MpscReceiver<std::function<void(AgentHost&)>> actions,
                                           std::shared_ptr<AgentHost> host, runtime::BlockingPool* pool) {
    while (auto action = co_await actions.recv()) {
      co_await pool->run([&] { (*action)(*host); });
    }
  }
  // No more actions come; the ones queued are done when the returned task ends.
  void finish_actions() { runtime::done_sending(std::move(actions_)); }

 private:
  // One blocking-pool job that nothing waits for; it holds its own references.
  template <class F>
  void on_pool(F job) {
    auto host = in_.host;
    auto cells = in_.cells;
    auto* pool = in_.pool;
    auto run = [](runtime::BlockingPool* p, std::shared_ptr<AgentHost> h, std::shared_ptr<AgentCells> c,
                  F f) -> asio::awaitable<void> {
      co_await p->run([&h, &c, &f] { f(*h, *c); });
    };
    // Detached: the job holds what it uses and ends when the pool has run it.
    asio::co_spawn(executor_, run(pool, std::move(host), std::move(cells), std::move(job)), asio::detached);
  }

  DispatcherInputs& in_;
  AgentCells& cells_;
  BlackoutController& blackout_;
  FileWork* files_;
  asio::any_io_executor executor_;
  runtime::MpscSender<std::function<void(AgentHost&)>> actions_;
};

// The next command from the service, handled: true when it was Shutdown.
asio::awaitable<bool> read_and_handle(Dispatcher& dispatcher, ipc::PipeReader& reader) {
  const auto command = co_await read_agent_frame<proto::AgentBound>(reader);
  co_return dispatcher.handle(command);
}

}  // namespace

asio::awaitable<void> dispatch_agent_bound(DispatcherInputs inputs) {
  auto blackout = co_await BlackoutController::start(inputs.host, *inputs.pool);
  if (!inputs.locks) {
    inputs.locks = std::make_shared<WorkstationLocks>(inputs.host, inputs.events, inputs.pool,
                                                      co_await asio::this_coro::executor);
  }
  // New for each run: the transfers this dispatcher knows of.
  std::unique_ptr<FileWork> files = inputs.make_file_work ? inputs.make_file_work() : nullptr;
  auto [actions_tx, actions_rx] = runtime::unbounded_channel<std::function<void(AgentHost&)>>();
  const auto executor = co_await asio::this_coro::executor;
  auto actions = runtime::spawn(executor, Dispatcher::run_actions(std::move(actions_rx), inputs.host, inputs.pool));
  Dispatcher dispatcher(inputs, blackout, files.get(), executor, std::move(actions_tx));
  for (;;) {
    const runtime::Attempt<bool> handled = co_await runtime::attempt(read_and_handle(dispatcher, inputs.reader));
    if (handled && *handled.value) {
      BV_LOG_INFO(kAgentLogTarget, "AgentBound::Shutdown received");
      break;
    }
    if (const std::exception_ptr failure = handled.error) {
      // A read cut short by the agent's own stop (SIGTERM) is that stop, which the daemon
      // logs; it says nothing of the pipe.
      const asio::cancellation_state stop = co_await asio::this_coro::cancellation_state;
      if (stop.cancelled() == asio::cancellation_type::none) {
        BV_LOG_INFO(kAgentLogTarget, "inbound pipe closed; exiting", log::error_field("error", failure));
      }
      break;
    }
  }
  // What the viewer asked before the end is done before the agent's exit path undoes it.
  dispatcher.finish_actions();
  co_await actions.join();
  co_await inputs.locks->finish();
  inputs.cells->capture.shutdown_flag = true;
  co_await blackout.stop(*inputs.pool);
}

}  // namespace brimvale::capture_agent
