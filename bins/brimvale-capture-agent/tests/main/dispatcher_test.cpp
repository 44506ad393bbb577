#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent_test_support.hpp"
#include "brimvale/logging/logging.hpp"
#include "brimvale/runtime/spawn.hpp"
#include "main/dispatcher.hpp"

namespace brimvale::capture_agent {
namespace {

using namespace testing;
namespace ab = proto::agent_bound;
namespace ie = proto::input_event;

// One dispatcher run over a pipe pair, with the test as the service and as the input thread.
struct DispatchRun {
  explicit DispatchRun(runtime::Runtime& runtime, std::shared_ptr<AgentHost> agent_host,
                       FileWorkFactory make_file_work = {})
      : rt(runtime), host(std::move(agent_host)) {
    auto [pipe, peer] = pipe_pair(rt.executor());
    service.emplace(std::move(peer));
    auto [tx, rx] = runtime::unbounded_channel<InputItem>();
    input_rx.emplace(std::move(rx));
    auto [etx, erx] = runtime::mpsc_channel<proto::AgentEvent>(kAgentEventQueueCapacity);
    events_rx.emplace(std::move(erx));
    cells->capture.keyframe_request = false;
    events_tx.emplace(etx);
    task.emplace(runtime::spawn(rt.executor(), dispatch_agent_bound(DispatcherInputs{std::move(pipe.reader), tx, etx,
                                                                                     cells, process, host,
                                                                                     &rt.blocking_pool(),
                                                                                     std::move(make_file_work)})));
    writer_half.emplace(std::move(pipe.writer));
  }
  void send(const proto::AgentBound& command) { service->send_frame(proto::encode(command)); }
  void finish() {
    send(ab::Shutdown{});
    rt.block_on(task->join());
  }

  runtime::Runtime& rt;
  std::shared_ptr<AgentHost> host;
  std::shared_ptr<AgentCells> cells = std::make_shared<AgentCells>();
  std::shared_ptr<ProcessFlags> process = std::make_shared<ProcessFlags>();
  std::optional<PipePeer> service;
  std::optional<InputReceiver> input_rx;
  std::optional<EventReceiver> events_rx;
  std::optional<EventSender> events_tx;  // the capture's side of the event queue
  std::optional<runtime::JoinHandle<void>> task;
  std::optional<ipc::PipeWriter> writer_half;
};

struct Row {
  std::string name;
  proto::AgentBound command;
  // With a host that has every routine: the calls it sees and the line logged.
  std::vector<std::string> calls;
  std::string line;
  // With this build's host: the line logged ("" for none besides the end).
  std::string unavailable_line;
  // The state afterwards, whichever host.
  std::function<void(DispatchRun&)> check = [](DispatchRun&) {};
};

std::vector<Row> rows() {
  proto::FileOpRequest request;
  request.request_id = 7;
  return {
      {"heartbeat_ping", ab::HeartbeatPing{}, {}, "", "", [](DispatchRun& r) {
         EXPECT_FALSE(r.cells->capture.keyframe_request);
         EXPECT_EQ(r.events_rx->size(), 0u);
       }},
      {"inject_input mouse", ab::InjectInput{ie::MouseMove{}}, {}, "", "", [](DispatchRun& r) {
         auto item = r.input_rx->try_recv();
         ASSERT_TRUE(std::holds_alternative<InputItem>(item));
         const auto* event = std::get_if<input::input_command::Event>(&std::get<InputItem>(item));
         ASSERT_NE(event, nullptr);
         EXPECT_EQ(event->event, proto::InputEvent(ie::MouseMove{}));
       }},
      {"inject_input clipboard text", ab::InjectInput{ie::ClipboardText{"hi"}}, {"set_host_clipboard_text hi"}, "",
       "WARN brimvale_capture_agent: host clipboard set failed error=host clipboard is not available in this build"},
      {"inject_input clipboard image", ab::InjectInput{ie::ClipboardImage{{1, 2, 3}}}, {"set_host_clipboard_image 3"},
       "", "WARN brimvale_capture_agent: host clipboard image set failed"},
      {"force_keyframe", ab::ForceKeyframe{}, {"nudge_cursor"}, "", "",
       [](DispatchRun& r) { EXPECT_TRUE(r.cells->capture.keyframe_request); }},
      {"set_quality", ab::SetQuality{proto::StreamQuality::Low}, {}, "", "",
       [](DispatchRun& r) { EXPECT_EQ(r.cells->capture.quality, 0); }},
      {"set_monitor", ab::SetMonitor{"m2"}, {}, R"(AgentBound::SetMonitor received monitor_id="m2")",
       R"(AgentBound::SetMonitor received monitor_id="m2")",
       [](DispatchRun& r) { EXPECT_EQ(r.cells->capture.selected_monitor.get(), "m2"); }},
      {"lock_workstation", ab::LockWorkstation{}, {"lock_workstation"}, "INFO brimvale_capture_agent: AgentBound::LockWorkstation OK",
       "WARN brimvale_capture_agent: lock_workstation failed error=workstation lock is not available in this build"},
      {"set_input_disabled", ab::SetInputDisabled{true}, {"set_input_disabled true"},
       "AgentBound::SetInputDisabled OK disabled=true",
       "set_input_disabled failed error=local input blocking is not available in this build disabled=true"},
      {"set_blackout", ab::SetBlackout{true}, {"blackout Show", "wake_blackout_worker 77", "blackout worker ended"},
       "AgentBound::SetBlackout dispatched enabled=true",
       "WARN brimvale_capture_agent: blackout dispatch failed error=blackout worker is gone enabled=true"},
      {"set_wallpaper_removed", ab::SetWallpaperRemoved{true}, {"set_wallpaper_removed true"},
       "AgentBound::SetWallpaperRemoved OK removed=true",
       "set_wallpaper_removed failed error=wallpaper control is not available in this build removed=true"},
      {"set_show_host_cursor", ab::SetShowHostCursor{false}, {},
       "AgentBound::SetShowHostCursor applied (BitBlt cursor inclusion) shown=false prev=true",
       "AgentBound::SetShowHostCursor applied (BitBlt cursor inclusion) shown=false prev=true",
       [](DispatchRun& r) { EXPECT_FALSE(r.process->show_host_cursor); }},
      {"set_file_transfer_unrestricted", ab::SetFileTransferUnrestricted{true}, {},
       "AgentBound::SetFileTransferUnrestricted applied (file-op safe-root toggle) unrestricted=true",
       "AgentBound::SetFileTransferUnrestricted applied (file-op safe-root toggle) unrestricted=true",
       [](DispatchRun& r) { EXPECT_TRUE(r.process->file_transfer_unrestricted); }},
      {"set_paused", ab::SetPaused{true}, {}, "AgentBound::SetPaused applied (capture-loop frame drop toggle) prev=false new_paused=true",
       "new_paused=true", [](DispatchRun& r) {
         EXPECT_TRUE(r.cells->capture.paused);
         EXPECT_FALSE(r.cells->capture.keyframe_request);
       }},
      {"set_display_resolution", ab::SetDisplayResolution{1280, 720}, {"set_display_resolution primary 1280x720"},
       "AgentBound::SetDisplayResolution applied req_w=1280 req_h=720 applied_w=1280 applied_h=720",
       "WARN brimvale_capture_agent: set_display_resolution failed error=display mode control is not available in "
       "this build width=1280 height=720"},
      {"set_capture_scale", ab::SetCaptureScale{640, 360}, {}, "AgentBound::SetCaptureScale applied new_scale=Some((640, 360))",
       "new_scale=Some((640, 360))", [](DispatchRun& r) {
         EXPECT_EQ(r.cells->capture.capture_scale.get(), (CaptureScale{640, 360}));
         EXPECT_TRUE(r.cells->capture.keyframe_request);
       }},
      {"file_op", ab::FileOp{request}, {"start_file_op 7"}, "",
       "WARN brimvale_capture_agent: file_op_task failed error=file operations are not available in this build "
       "request_id=7"},
      {"file_transfer_chunk", ab::FileTransferChunk{5, 10, {1, 2, 3}}, {"start_upload_chunk 5 10 3"}, "",
       "WARN brimvale_capture_agent: upload_chunk_task failed error=file transfers are not available in this build "
       "transfer_id=5 offset=10"},
      {"file_transfer_download_credit", ab::FileTransferDownloadCredit{5, 100}, {"add_download_credit 5 100"}, "", ""},
      {"set_blackout_lists", ab::SetBlackoutLists{"KeePass", std::nullopt}, {"apply_blackout_lists KeePass -"}, "",
       "WARN brimvale_capture_agent: apply_blackout_lists failed error=blackout window matching is not available in "
       "this build"},
      {"open_system_panel", ab::OpenSystemPanel{proto::SystemPanel::TaskManager},
       {fmt::format("open_system_panel {}", static_cast<int>(proto::SystemPanel::TaskManager))},
       "AgentBound::OpenSystemPanel OK panel=TaskManager",
       "WARN brimvale_capture_agent: open_system_panel failed error=system panel launch is not available in this "
       "build panel=TaskManager"},
      {"set_clipboard_files", ab::SetClipboardFiles{{"/a", "/b"}}, {"set_host_clipboard_files 2"}, "",
       "WARN brimvale_capture_agent: set_clipboard_file_paths failed (host clipboard not updated)"},
      {"set_audio_capture", ab::SetAudioCapture{true}, {}, "AgentBound::SetAudioCapture applied prev=false enabled=true",
       "AgentBound::SetAudioCapture applied prev=false enabled=true",
       [](DispatchRun& r) { EXPECT_TRUE(r.cells->audio_capture_flag); }},
      {"shutdown", ab::Shutdown{}, {}, "AgentBound::Shutdown received", "AgentBound::Shutdown received",
       [](DispatchRun& r) { EXPECT_TRUE(r.cells->capture.shutdown_flag); }},
  };
}

bool has_line(const std::vector<std::string>& lines, const std::string& part) {
  for (const auto& line : lines) {
    if (line.find(part) != std::string::npos) return true;
  }
  return false;
}

class Dispatcher : public ::testing::Test {
 protected:
  runtime::Runtime rt{2};
};

TEST_F(Dispatcher, EveryCommandReachesItsHandler) {
  for (const auto& row : rows()) {
    SCOPED_TRACE(row.name);
    auto host = std::make_shared<RecordingHost>();
    brimvale::log::CaptureLogs logs;
    DispatchRun run(rt, host, [host] { return host->file_work(); });
    run.send(row.command);
    run.finish();
    for (const auto& call : row.calls) EXPECT_TRUE(host->wait_for(call)) << call;
    auto calls = host->calls();
    std::erase_if(calls, [](const std::string& c) {
      return c == "wake_blackout_worker 77" || c == "blackout worker ended";
    });
    std::vector<std::string> expected = row.calls;
    std::erase_if(expected, [](const std::string& c) {
      return c == "wake_blackout_worker 77" || c == "blackout worker ended";
    });
    EXPECT_EQ(calls, expected);
    if (!row.line.empty()) EXPECT_TRUE(has_line(logs.lines(), row.line)) << logs.text();
    row.check(run);
  }
}

TEST_F(Dispatcher, CommandsWithoutTheirRoutineLogOneWarningAndTheLoopGoesOn) {
  for (const auto& row : rows()) {
    SCOPED_TRACE(row.name);
    brimvale::log::CaptureLogs logs;
    DispatchRun run(rt, std::make_shared<AgentHost>());
    run.send(row.command);
    // A later command is still carried out.
    const bool follow_up = row.name != "set_quality";
    if (follow_up) run.send(ab::SetQuality{proto::StreamQuality::Medium});
    run.finish();
    if (!row.unavailable_line.empty()) {
      // Clipboard setters run on the blocking pool; the runtime's pool has finished them once
      // the line is there.
      const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
      while (!has_line(logs.lines(), row.unavailable_line) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
      }
      EXPECT_TRUE(has_line(logs.lines(), row.unavailable_line)) << logs.text();
    }
    if (row.name == "lock_workstation") {
      // The viewer learns that the host is not locked.
      auto item = run.events_rx->try_recv();
      auto* event = std::get_if<proto::AgentEvent>(&item);
      ASSERT_NE(event, nullptr);
      EXPECT_EQ(*event, proto::AgentEvent(proto::HostLockState{false}));
    }
    if (row.name != "shutdown") {
      if (follow_up) EXPECT_EQ(run.cells->capture.quality, 1);
      row.check(run);
    }
    EXPECT_EQ(run.events_rx->size(), 0u);
  }
}

// A lock that shows some time after it was asked, when the test says so.
class SlowLockHost final : public RecordingHost {
 public:
  explicit SlowLockHost(std::chrono::milliseconds within = kWaitLimit) : within_(within) {}
  PendingLock lock_workstation() override {
    PendingLock pending = RecordingHost::lock_workstation();
    pending.check = [this]() -> std::optional<std::string> {
      if (shown) return std::string("LockedHint");
      return std::nullopt;
    };
    pending.confirm_within = within_;
    pending.poll_interval = 5ms;
    pending.timeout_error = "LockWorkStation: session 2 did not lock within 50 ms (no screen locker answered)";
    return pending;
  }
  std::atomic<bool> shown{false};

 private:
  std::chrono::milliseconds within_;
};

// The next item of a queue the dispatcher fills, waiting up to kWaitLimit; none when nothing came.
template <class T>
std::optional<T> next_of(runtime::MpscReceiver<T>& queue) {
  const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
  while (std::chrono::steady_clock::now() < deadline) {
    auto item = queue.try_recv();
    if (auto* got = std::get_if<T>(&item)) return std::move(*got);
    std::this_thread::sleep_for(1ms);
  }
  return std::nullopt;
}
std::optional<proto::AgentEvent> next_event(DispatchRun& run) { return next_of(*run.events_rx); }
std::optional<InputItem> next_input(DispatchRun& run) { return next_of(*run.input_rx); }

// The lock shows some time after it was asked (light-locker hands over to the greeter 10 s on):
// the viewer's input behind it is carried out at once, and the host's lock state follows when
// the lock shows, even with the event queue full of pictures at that moment.
TEST_F(Dispatcher, ALockThatShowsLaterHoldsUpNoCommandAndItsStateFollows) {
  auto host = std::make_shared<SlowLockHost>();
  brimvale::log::CaptureLogs logs;
  DispatchRun run(rt, host);
  run.send(ab::LockWorkstation{});
  run.send(ab::InjectInput{ie::MouseMove{0.5f, 0.5f}});
  const std::optional<InputItem> input = next_input(run);
  ASSERT_TRUE(input.has_value()) << "the input waited behind the lock";
  EXPECT_TRUE(host->wait_for("lock_workstation"));
  EXPECT_EQ(run.events_rx->size(), 0u) << "a state before the lock showed";
  // Pictures fill the queue; then the lock shows.
  for (std::size_t i = 0; i < kAgentEventQueueCapacity; ++i) {
    ASSERT_EQ(run.events_tx->try_send(proto::agent_event::Heartbeat{}), runtime::TrySend::Sent);
  }
  host->shown = true;
  for (std::size_t i = 0; i < kAgentEventQueueCapacity; ++i) ASSERT_TRUE(next_event(run).has_value());
  EXPECT_EQ(next_event(run), proto::AgentEvent(proto::HostLockState{true}));
  run.finish();
  EXPECT_TRUE(has_line(logs.lines(), R"(INFO brimvale_capture_agent: AgentBound::LockWorkstation OK confirmed_by="LockedHint")"))
      << logs.text();
  EXPECT_FALSE(has_line(logs.lines(), "host lock state not sent")) << logs.text();
}

// What the viewer learns of a lock: not locked when nothing showed it in time; when the agent
// ends first (the service closed the pipe, as it does right after the lock at a viewer's
// leaving), the lock is looked at once more and told if it shows, else logged as unconfirmed.
// A service that no longer reads (the queue stays full) holds up the end by at most the
// time given to `exiting`, and costs no warning.
TEST_F(Dispatcher, ALocksOutcomeIsToldWhenKnownAndAtTheAgentsEnd) {
  struct Case {
    std::string name;
    std::chrono::milliseconds within;
    bool shown_at_end;
    bool service_reads;
    std::optional<bool> state;
    std::string line;
  };
  for (const Case& c : {
           Case{"nothing shows it in time", 50ms, false, true, false,
                "WARN brimvale_capture_agent: lock_workstation failed error=LockWorkStation: session 2 did not lock "
                "within 50 ms (no screen locker answered)"},
           Case{"the agent ends before it shows", kWaitLimit, false, true, std::nullopt,
                "INFO brimvale_capture_agent: AgentBound::LockWorkstation asked; the agent ended before the session "
                "showed the lock"},
           Case{"it shows by the agent's end", kWaitLimit, true, true, true,
                R"(INFO brimvale_capture_agent: AgentBound::LockWorkstation OK confirmed_by="LockedHint")"},
           Case{"it shows when the service reads no more", kWaitLimit, true, false, std::nullopt,
                R"(INFO brimvale_capture_agent: AgentBound::LockWorkstation OK confirmed_by="LockedHint")"},
       }) {
    SCOPED_TRACE(c.name);
    auto host = std::make_shared<SlowLockHost>(c.within);
    brimvale::log::CaptureLogs logs;
    DispatchRun run(rt, host);
    if (!c.service_reads) {
      for (std::size_t i = 0; i < kAgentEventQueueCapacity; ++i) run.events_tx->try_send(proto::agent_event::Heartbeat{});
    }
    run.send(ab::LockWorkstation{});
    ASSERT_TRUE(host->wait_for("lock_workstation"));
    if (c.within < kWaitLimit) {
      const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
      while (!has_line(logs.lines(), c.line) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    }
    host->shown = c.shown_at_end;
    const auto ending = std::chrono::steady_clock::now();
    run.finish();
    EXPECT_LT(std::chrono::steady_clock::now() - ending, kExitingSendTimeout + 2s);
    EXPECT_TRUE(has_line(logs.lines(), c.line)) << logs.text();
    std::vector<proto::AgentEvent> events;
    for (auto item = run.events_rx->try_recv(); std::holds_alternative<proto::AgentEvent>(item);
         item = run.events_rx->try_recv()) {
      auto& event = std::get<proto::AgentEvent>(item);
      if (!std::holds_alternative<proto::agent_event::Heartbeat>(event)) events.push_back(std::move(event));
    }
    if (c.state) {
      EXPECT_EQ(events, std::vector<proto::AgentEvent>{proto::AgentEvent(proto::HostLockState{*c.state})});
    } else {
      EXPECT_TRUE(events.empty()) << events.size();
    }
    EXPECT_FALSE(has_line(logs.lines(), "WARN brimvale_capture_agent: host lock state")) << logs.text();
  }
}

// A look at the session that began before the lock showed, and ends only once the agent is
// ending (in broker mode the service ends the agent as soon as the greeter comes in front,
// which is how light-locker's lock shows): it is not the last look. The session is looked at
// once more after the end is known, and the lock that now shows is told.
TEST_F(Dispatcher, ALookInFlightWhenTheAgentEndsIsFollowedByOneMore) {
  class InFlightLookHost final : public RecordingHost {
   public:
    PendingLock lock_workstation() override {
      PendingLock pending = RecordingHost::lock_workstation();
      pending.check = [this]() -> std::optional<std::string> {
        const bool seen = shown;
        if (!held.exchange(true)) {
          std::unique_lock lock(mutex);
          in_flight = true;
          changed.notify_all();
          changed.wait_for(lock, kWaitLimit, [&] { return released; });
        }
        if (seen) return std::string("greeter in front");
        return std::nullopt;
      };
      pending.confirm_within = kWaitLimit;
      pending.poll_interval = 5ms;
      pending.timeout_error = "not shown";
      return pending;
    }
    std::atomic<bool> shown{false};
    std::atomic<bool> held{false};
    std::mutex mutex;
    std::condition_variable changed;
    bool in_flight = false;
    bool released = false;
  };
  auto host = std::make_shared<InFlightLookHost>();
  brimvale::log::CaptureLogs logs;
  DispatchRun run(rt, host);
  run.send(ab::LockWorkstation{});
  {
    std::unique_lock lock(host->mutex);
    ASSERT_TRUE(host->changed.wait_for(lock, kWaitLimit, [&] { return host->in_flight; }));
  }
  // The lock shows while that look is under way, and the agent is told to end.
  host->shown = true;
  auto ending = std::async(std::launch::async, [&] { run.finish(); });
  const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
  while (!has_line(logs.lines(), "AgentBound::Shutdown received") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  std::this_thread::sleep_for(50ms);  // the dispatcher's end reaches the locks
  {
    std::lock_guard lock(host->mutex);
    host->released = true;
  }
  host->changed.notify_all();
  ending.get();
  EXPECT_TRUE(has_line(logs.lines(),
                       R"(INFO brimvale_capture_agent: AgentBound::LockWorkstation OK confirmed_by="greeter in front")"))
      << logs.text();
  std::vector<proto::AgentEvent> events;
  for (auto item = run.events_rx->try_recv(); std::holds_alternative<proto::AgentEvent>(item);
       item = run.events_rx->try_recv()) {
    events.push_back(std::move(std::get<proto::AgentEvent>(item)));
  }
  EXPECT_EQ(events, std::vector<proto::AgentEvent>{proto::AgentEvent(proto::HostLockState{true})});
}

// Looks that take long (loginctl on a busy machine) hold up the agent's end by at most
// kLockEndLimit: the service gives a stopped agent a short grace before it kills it. The lock
// not seen by then is logged as asked.
TEST_F(Dispatcher, SlowLooksHoldUpTheAgentsEndByAtMostTheLimit) {
  struct Looks {
    std::atomic<int> running{0};
  };
  class SlowLookHost final : public RecordingHost {
   public:
    explicit SlowLookHost(std::shared_ptr<Looks> looks) : looks_(std::move(looks)) {}
    PendingLock lock_workstation() override {
      PendingLock pending = RecordingHost::lock_workstation();
      pending.check = [looks = looks_]() -> std::optional<std::string> {
        ++looks->running;
        std::this_thread::sleep_for(kLockEndLimit);
        --looks->running;
        return std::nullopt;
      };
      pending.confirm_within = kWaitLimit;
      pending.poll_interval = 5ms;
      pending.timeout_error = "not shown";
      return pending;
    }

   private:
    std::shared_ptr<Looks> looks_;
  };
  auto looks = std::make_shared<Looks>();
  brimvale::log::CaptureLogs logs;
  {
    DispatchRun run(rt, std::make_shared<SlowLookHost>(looks));
    run.send(ab::LockWorkstation{});
    const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
    while (looks->running == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    const auto ending = std::chrono::steady_clock::now();
    run.finish();
    EXPECT_LT(std::chrono::steady_clock::now() - ending, kLockEndLimit + 300ms);
  }
  EXPECT_TRUE(has_line(logs.lines(),
                       "INFO brimvale_capture_agent: AgentBound::LockWorkstation asked; the agent ended before the "
                       "session showed the lock"))
      << logs.text();
  // The look still under way ends on its own.
  const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
  while (looks->running != 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
}

// An ask itself that takes long (loginctl lock-session on a busy machine) is cut off by the
// agent's end like a look: the session still locks, so it is logged as asked, never as failed.
TEST_F(Dispatcher, ASlowAskCutOffByTheAgentsEndIsLoggedAsAskedNotFailed) {
  class SlowAskHost final : public RecordingHost {
   public:
    PendingLock lock_workstation() override {
      asking = true;
      std::this_thread::sleep_for(kLockEndLimit + 400ms);
      return RecordingHost::lock_workstation();
    }
    std::atomic<bool> asking{false};
  };
  auto host = std::make_shared<SlowAskHost>();
  brimvale::log::CaptureLogs logs;
  {
    DispatchRun run(rt, host);
    run.send(ab::LockWorkstation{});
    const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
    while (!host->asking && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    run.finish();
  }
  std::this_thread::sleep_for(600ms);  // the ask ends on the pool
  EXPECT_TRUE(has_line(logs.lines(),
                       "INFO brimvale_capture_agent: AgentBound::LockWorkstation asked; the agent ended before the "
                       "session showed the lock"))
      << logs.text();
  EXPECT_EQ(logs.text().find("lock_workstation failed"), std::string::npos) << logs.text();
}

// A panel watched for its first moments, or the desktop's settings read back, take their
// time: the viewer's next command is read meanwhile, the actions keep their order, and those
// asked before the end are done before the run ends (the exit path undoes them after).
class SlowPanelHost final : public RecordingHost {
 public:
  void open_system_panel(proto::SystemPanel panel) override {
    std::unique_lock lock(gate_);
    released_.wait_for(lock, kWaitLimit, [this] { return open_; });
    RecordingHost::open_system_panel(panel);
  }
  void release() {
    std::lock_guard lock(gate_);
    open_ = true;
    released_.notify_all();
  }

 private:
  std::mutex gate_;
  std::condition_variable released_;
  bool open_ = false;
};

TEST_F(Dispatcher, ASlowHostActionHoldsUpNoOtherCommandAndTheActionsKeepTheirOrder) {
  auto host = std::make_shared<SlowPanelHost>();
  DispatchRun run(rt, host);
  run.send(ab::OpenSystemPanel{proto::SystemPanel::DisplaySettings});
  run.send(ab::SetWallpaperRemoved{true});
  run.send(ab::InjectInput{ie::MouseMove{0.5f, 0.5f}});
  // The input reaches the input thread while the panel still waits.
  const std::optional<InputItem> input = next_input(run);
  EXPECT_TRUE(input.has_value()) << "the input waited behind the panel";
  EXPECT_TRUE(host->calls().empty()) << "the wallpaper overtook the panel";
  host->release();
  run.finish();
  // Both before the blackout worker is ended, the run's last step.
  EXPECT_EQ(host->calls(), (std::vector<std::string>{
                               fmt::format("open_system_panel {}", static_cast<int>(proto::SystemPanel::DisplaySettings)),
                               "set_wallpaper_removed true", "wake_blackout_worker 77", "blackout worker ended"}));
}

TEST_F(Dispatcher, UnknownCommandEndsTheTaskUnreadBeyond) {
  brimvale::log::CaptureLogs logs;
  DispatchRun run(rt, std::make_shared<RecordingHost>());
  run.service->send_frame(R"({"kind":"reboot_now"})");
  run.send(ab::SetQuality{proto::StreamQuality::Low});
  rt.block_on(run.task->join());
  EXPECT_TRUE(has_line(logs.lines(), "INFO brimvale_capture_agent: inbound pipe closed; exiting error=json decode: "))
      << logs.text();
  EXPECT_TRUE(run.cells->capture.shutdown_flag);
  EXPECT_EQ(run.cells->capture.quality, kQualityHigh);
}

TEST_F(Dispatcher, ClosedPipeEndsLikeShutdown) {
  brimvale::log::CaptureLogs logs;
  DispatchRun run(rt, std::make_shared<RecordingHost>());
  run.service->close();
  rt.block_on(run.task->join());
  EXPECT_TRUE(has_line(logs.lines(), "inbound pipe closed; exiting error=early eof")) << logs.text();
  EXPECT_TRUE(run.cells->capture.shutdown_flag);
}

TEST_F(Dispatcher, InputAfterTheInputThreadIsGoneIsDroppedButClipboardStillSet) {
  auto host = std::make_shared<RecordingHost>();
  brimvale::log::CaptureLogs logs;
  DispatchRun run(rt, host);
  run.input_rx.reset();
  run.send(ab::InjectInput{ie::MouseMove{}});
  run.send(ab::InjectInput{ie::Key{}});
  run.send(ab::InjectInput{ie::ClipboardText{"still"}});
  run.finish();
  EXPECT_TRUE(host->wait_for("set_host_clipboard_text still"));
  std::size_t warnings = 0;
  for (const auto& line : logs.lines()) {
    if (line.find("WARN brimvale_capture_agent: input thread channel closed; agent will skip InputEvents") !=
        std::string::npos) {
      ++warnings;
    }
  }
  EXPECT_EQ(warnings, 2u) << logs.text();
}

TEST_F(Dispatcher, OnlyResumingFromPauseForcesAKeyframe) {
  struct Step {
    bool paused;
    bool keyframe_after;
  };
  auto host = std::make_shared<RecordingHost>();
  DispatchRun run(rt, host);
  int n = 0;
  for (const auto step : {Step{false, false}, Step{true, false}, Step{true, false}, Step{false, true}}) {
    run.cells->capture.keyframe_request = false;
    run.send(ab::SetPaused{step.paused});
    // Commands are carried out in order: once this marker is seen, the pause is done.
    const std::string marker = fmt::format("step-{}", ++n);
    run.send(ab::SetBlackoutLists{marker, std::nullopt});
    ASSERT_TRUE(host->wait_for("apply_blackout_lists " + marker + " -"));
    EXPECT_EQ(run.cells->capture.paused, step.paused);
    EXPECT_EQ(run.cells->capture.keyframe_request, step.keyframe_after);
  }
  run.finish();
}

TEST_F(Dispatcher, DisplayModeFollowsTheSelectedMonitorAndTracksTheChange) {
  auto host = std::make_shared<RecordingHost>();
  DispatchRun run(rt, host);
  run.send(ab::SetDisplayResolution{1280, 720});
  run.send(ab::SetMonitor{"B"});
  run.send(ab::SetDisplayResolution{0, 0});
  run.finish();
  auto calls = host->calls();
  std::erase_if(calls, [](const std::string& c) { return !c.starts_with("set_display_resolution"); });
  EXPECT_EQ(calls, (std::vector<std::string>{"set_display_resolution primary 1280x720", "set_display_resolution B 0x0"}));
  EXPECT_FALSE(run.cells->resolution_changed_flag);

  host->display_fails = true;
  DispatchRun failing(rt, host);
  failing.cells->resolution_changed_flag = true;
  failing.send(ab::SetDisplayResolution{0, 0});
  failing.finish();
  EXPECT_TRUE(failing.cells->resolution_changed_flag);
  EXPECT_FALSE(failing.cells->capture.keyframe_request);
}

}  // namespace
}  // namespace brimvale::capture_agent
