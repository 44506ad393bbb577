// The agent's daemon with its real host routines on a private X server, against a service end
// of the test's own: the frames it sends decode to what the screen shows, viewer input moves
// the X pointer, and the stream follows the service's keyframe and quality requests.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "agent_test_support.hpp"
#include "brimvale/base/endian.hpp"
#include "brimvale/logging/logging.hpp"
#include "brimvale/testing/x_windows.hpp"
#include "brimvale/testing/xvfb.hpp"
#include "h264_check.hpp"
#include "main/daemon.hpp"
#include "main/display_host.hpp"
#include "brimvale/platform/command_runner.hpp"
#include "brimvale/platform/display_settings.hpp"
#include "brimvale/platform/input_blocking.hpp"

// X last: its macros clash with names in our headers.
#include <X11/Xlib.h>
#include <X11/cursorfont.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/Xfixes.h>

namespace brimvale::capture_agent {
namespace {

using namespace testing;
namespace ab = proto::agent_bound;
namespace ie = proto::input_event;

// Shows a named cursor of the X cursor font on the root window (defined with the cursor tests).
void show_named_cursor(Display* d, unsigned shape, const char* name);

constexpr int kScreenWidth = 640;
constexpr int kScreenHeight = 480;
// The most frames a request may take to show in the stream; a bound on a hung test only.
constexpr int kFramesBound = 200;

// One frame from the agent, as the service reads it.
struct ServiceSideFrame {
  bool video = false;
  std::string json;               // a JSON event's body
  std::uint64_t pts_us = 0;       // a video frame's fields
  bool key_frame = false;
  std::vector<std::uint8_t> h264;
};

std::optional<ServiceSideFrame> read_service_side_frame(PipePeer& peer) {
  const auto word = peer.read_exact(4);
  if (!word) return std::nullopt;
  const std::uint32_t raw = load_be32(reinterpret_cast<const std::uint8_t*>(word->data()));
  const auto body = peer.read_exact(raw & ~proto::kAgentBinaryFrameFlag);
  if (!body) return std::nullopt;
  ServiceSideFrame frame;
  if ((raw & proto::kAgentBinaryFrameFlag) == 0) {
    frame.json = *body;
    return frame;
  }
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(body->data());
  frame.video = true;
  frame.pts_us = load_be64(bytes);
  frame.key_frame = bytes[8] != 0;
  frame.h264.assign(bytes + 9, bytes + body->size());
  return frame;
}

class DisplayDaemon : public ::testing::Test {
 protected:
  DisplayDaemon() {
    // Left half white, right half black: what the first picture must show.
    client.fill(0, 0, kScreenWidth, kScreenHeight, 0x000000);
    client.fill(0, 0, kScreenWidth / 2, kScreenHeight, 0xffffff);
  }
  ~DisplayDaemon() override {
    if (done.valid()) {
      agent->send_frame(proto::encode(ab::Shutdown{}));
      while (auto frame = read_service_side_frame(*agent)) {
      }
      done.get();
    }
  }

  // `display`: the session's X display (the test's server unless told otherwise). The service
  // then asks for pictures as it does at a viewer's pairing (a keyframe), unless `ask` is false.
  void start_agent(std::optional<std::optional<std::string>> display = std::nullopt, bool ask = true) {
    DaemonOptions o{.endpoint = ServiceEndpoint{pipes, ::geteuid(), {}}};
    o.session_id = 1;
    o.host = std::make_shared<DisplayHost>(
        DisplayHostOptions{.display = display.value_or(server.name()), .blackout_scan_pause = scan_pause, .controls = controls});
    o.environment.set("USERPROFILE", (dir.path() / "profile").string());
    o.pool = &rt.blocking_pool();
    done = std::async(std::launch::async, [this, o = std::move(o)]() mutable { rt.block_on(run_daemon(std::move(o))); });
    auto peer = service.accept();
    ASSERT_TRUE(peer);
    EXPECT_EQ(kind_of(peer->expect_frame()), "agent");
    peer->send_frame(R"({"kind":"ok"})");
    agent.emplace(std::move(*peer));
    if (ask) agent->send_frame(proto::encode(ab::ForceKeyframe{}));
  }

  // The next video frame; the kinds of the JSON events before it go to `events`.
  ServiceSideFrame next_video() {
    for (;;) {
      auto frame = read_service_side_frame(*agent);
      if (!frame) throw std::runtime_error("the agent's pipe ended");
      if (frame->video) return std::move(*frame);
      events.push_back(kind_of(frame->json));
    }
  }

  // Changes the screen and returns the video frames up to the first key frame that follows.
  std::vector<ServiceSideFrame> frames_until_key_frame() {
    std::vector<ServiceSideFrame> frames;
    for (int i = 0; i < kFramesBound; ++i) {
      client.fill(kScreenWidth - 40, 0, 40, 40, 0x010101u * static_cast<std::uint32_t>(i % 200 + 20));
      frames.push_back(next_video());
      if (frames.back().key_frame) return frames;
    }
    ADD_FAILURE() << "no key frame in " << kFramesBound << " frames";
    return frames;
  }

  // Where the X pointer is once it has reached `expected`: the input thread applies the
  // viewer's input on its own, so this waits for it (bounded, for a hung test only).
  std::pair<int, int> pointer_once_at(std::pair<int, int> expected) {
    const auto limit = std::chrono::steady_clock::now() + kWaitLimit;
    auto at = client.pointer();
    while (at != expected && std::chrono::steady_clock::now() < limit) at = client.pointer();
    return at;
  }

  brimvale::testing::Xvfb server{kScreenWidth, kScreenHeight};
  brimvale::testing::XClient client{server.name()};
  brimvale::testing::TempDir dir{"bv-agent-display"};
  platform::NamedPipes pipes{dir.path() / "run"};
  runtime::Runtime rt{2};
  ServiceEnd service{pipes, ipc::kAgentPipeName};
  ServiceEnd audio{pipes, ipc::kAudioPipeName};
  std::optional<PipePeer> agent;
  std::future<void> done;
  std::vector<std::string> events;
  // The blackout scanner's pause (null: the agent's own).
  std::function<void(std::chrono::milliseconds)> scan_pause;
  // The host-control parts the agent is given (empty members: the display's own).
  HostControlParts controls;
};

TEST_F(DisplayDaemon, FirstPictureShowsTheScreen) {
  start_agent();
  const auto announced = read_service_side_frame(*agent);
  ASSERT_TRUE(announced);
  EXPECT_EQ(kind_of(announced->json), "monitors_changed");
  EXPECT_NE(announced->json.find(R"("width":640,"height":480,"is_primary":true,"is_selected":true)"), std::string::npos)
      << announced->json;

  const auto first = next_video();
  EXPECT_TRUE(first.key_frame);
  EXPECT_TRUE(codec::test::has_idr_slice(first.h264));
  EXPECT_EQ(first.pts_us, 0u);
  codec::test::H264Decoder decoder;
  auto pictures = decoder.decode(first.h264);
  if (pictures.empty()) pictures = decoder.finish();
  ASSERT_FALSE(pictures.empty());
  const auto& picture = pictures.front();
  ASSERT_EQ(picture.width, kScreenWidth);
  ASSERT_EQ(picture.height, kScreenHeight);
  const auto luma = [&](int x, int y) { return picture.luma[static_cast<std::size_t>(y * picture.width + x)]; };
  EXPECT_GT(luma(kScreenWidth / 4, kScreenHeight / 2), 200);
  EXPECT_LT(luma(3 * kScreenWidth / 4, kScreenHeight / 2), 40);
  EXPECT_GT(luma(5, 5), 200);
  EXPECT_LT(luma(kScreenWidth - 5, kScreenHeight - 5), 40);
  // The loop tells the service about the host and the encoder before its first frame.
  EXPECT_NE(std::find(events.begin(), events.end(), "host_info"), events.end());
  EXPECT_NE(std::find(events.begin(), events.end(), "encoder_info"), events.end());

  // Later frames follow on with growing time stamps and decode as one stream.
  const auto second = frames_until_key_frame();
  ASSERT_FALSE(second.empty());
  EXPECT_GT(second.front().pts_us, first.pts_us);
}

TEST_F(DisplayDaemon, ViewerPointerMovesTheXPointer) {
  start_agent();
  next_video();  // the capture loop has announced the monitor the viewer sees
  struct Row {
    float x, y;
    int expected_x, expected_y;
  };
  for (const Row row : {Row{0.25f, 0.5f, 160, 240}, Row{0.0f, 0.0f, 0, 0}, Row{1.0f, 1.0f, 639, 479}}) {
    agent->send_frame(proto::encode(ab::InjectInput{ie::MouseMove{row.x, row.y}}));
    const std::pair expected{row.expected_x, row.expected_y};
    EXPECT_EQ(pointer_once_at(expected), expected) << row.x << "," << row.y;
  }
}

TEST_F(DisplayDaemon, SelectedMonitorIsCapturedAndReceivesThePointer) {
  // Two monitors of no output split the screen (whose one output keeps the pointer on all of
  // it); the right-hand one is grey.
  client.add_monitor("LEFT", 0, 0, kScreenWidth / 2, kScreenHeight);
  client.add_monitor("RIGHT", kScreenWidth / 2, 0, kScreenWidth / 2, kScreenHeight);
  client.fill(kScreenWidth / 2, 0, kScreenWidth / 2, kScreenHeight, 0x808080);
  brimvale::log::CaptureLogs logs;
  start_agent();
  EXPECT_EQ(next_video().key_frame, true);

  agent->send_frame(proto::encode(ab::SetMonitor{"RIGHT"}));
  // The loop announces the switch once its new back-end runs and the input thread knows it.
  for (;;) {
    auto frame = read_service_side_frame(*agent);
    ASSERT_TRUE(frame);
    if (frame->video) continue;
    if (kind_of(frame->json) != "monitors_changed") continue;
    EXPECT_NE(frame->json.find(R"("id":"RIGHT","name":"","width":320,"height":480,"is_primary":false,"is_selected":true)"),
              std::string::npos)
        << frame->json;
    break;
  }
  const auto right = next_video();
  EXPECT_TRUE(right.key_frame);
  codec::test::H264Decoder decoder;
  auto pictures = decoder.decode(right.h264);
  if (pictures.empty()) pictures = decoder.finish();
  ASSERT_FALSE(pictures.empty());
  EXPECT_EQ(pictures.front().width, kScreenWidth / 2);
  // Mid grey, not the white of the left half.
  EXPECT_LT(pictures.front().y, 160);
  EXPECT_GT(pictures.front().y, 90);

  agent->send_frame(proto::encode(ab::InjectInput{ie::MouseMove{0.5f, 0.5f}}));
  EXPECT_EQ(pointer_once_at({kScreenWidth * 3 / 4, kScreenHeight / 2}), (std::pair{kScreenWidth * 3 / 4, kScreenHeight / 2}))
      << logs.text();
}

TEST_F(DisplayDaemon, KeyframeAndQualityRequestsRestartTheStream) {
  brimvale::log::CaptureLogs logs;
  start_agent();
  next_video();
  // The stream runs on without key frames once the first one is out.
  client.fill(0, 0, 20, 20, 0x336699);
  EXPECT_FALSE(next_video().key_frame);

  struct Row {
    const char* name;
    proto::AgentBound request;
    const char* log_after;  // a line the request leads to, or empty
  };
  const Row rows[] = {
      {"force_keyframe", ab::ForceKeyframe{}, ""},
      {"set_quality low", ab::SetQuality{proto::StreamQuality::Low}, "bitrate_kbps=1000"},
      {"set_quality medium", ab::SetQuality{proto::StreamQuality::Medium}, "bitrate_kbps=2500"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    agent->send_frame(proto::encode(row.request));
    const auto frames = frames_until_key_frame();
    ASSERT_FALSE(frames.empty());
    EXPECT_TRUE(codec::test::has_idr_slice(frames.back().h264));
    if (row.log_after[0] != '\0') EXPECT_NE(logs.text().find(row.log_after), std::string::npos) << logs.text();
  }
}

TEST_F(DisplayDaemon, WithoutADisplayTheAgentStillServesAndEndsWell) {
  brimvale::log::CaptureLogs logs;
  start_agent(std::optional<std::string>());
  agent->send_frame(proto::encode(ab::InjectInput{ie::MouseMove{0.5f, 0.5f}}));
  agent->send_frame(proto::encode(ab::Shutdown{}));
  // No monitors and no video without a display: only the cursor's default shape (the probe
  // knows nothing else), then the end.
  auto last = read_service_side_frame(*agent);
  ASSERT_TRUE(last);
  if (last->json == R"({"kind":"cursor_changed","cursor":"default"})") last = read_service_side_frame(*agent);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->json, R"({"kind":"exiting"})") << "no monitors and no video without a display";
  done.get();
  const auto text = logs.text();
  EXPECT_NE(text.find("WARN brimvale_capture_agent: monitor enumerate failed at startup "
                      "error=Monitor::enumerate: the session has no X display"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("ERROR brimvale_capture_agent: capture+encode loop exited"), std::string::npos) << text;
  EXPECT_NE(text.find("INFO brimvale_capture_agent: brimvale-capture-agent done"), std::string::npos) << text;
}

// Run after run in one process, every thread a run starts (input, cursor, clipboard, audio,
// encode, blackout) has ended by the time the run returns: none is left to use the run's
// cells or the host's X connections once they are gone.
TEST_F(DisplayDaemon, EveryThreadOfARunHasEndedWhenTheRunReturns) {
  const auto before = NamedThread::live_count();
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    start_agent();
    next_video();
    agent->send_frame(proto::encode(ab::Shutdown{}));
    while (read_service_side_frame(*agent)) {
    }
    done.get();
    agent.reset();
    EXPECT_EQ(NamedThread::live_count(), before);
  }
}

// The session's X server goes away mid-capture: the capture loop ends, and the blackout scanner
// that started beside it ends with it instead of scanning a dead display every 50 ms for the
// rest of the agent's run.
TEST_F(DisplayDaemon, AFailedCaptureLeavesNoBlackoutScannerBehind) {
  brimvale::log::CaptureLogs logs;
  brimvale::testing::Xvfb session_server{kScreenWidth, kScreenHeight};
  start_agent(std::optional<std::string>(session_server.name()));
  next_video();
  session_server.stop_and_hold_name();
  const auto ended = [&](std::string_view line) {
    const auto limit = std::chrono::steady_clock::now() + kWaitLimit;
    while (logs.text().find(line) == std::string::npos && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(10ms);
    }
    return logs.text().find(line) != std::string::npos;
  };
  ASSERT_TRUE(ended("capture+encode loop exited")) << logs.text();
  EXPECT_TRUE(ended("blackout scanner exiting")) << "the scanner outlived the capture loop";
}

// Counts the blackout scanner's finished scans; the test waits on the count, never on time.
// Counts finished window scans. The scanner thread may outlive a test's body (the agent stops
// in the fixture's destructor), so the count lives as long as the pause that feeds it.
class ScanCounter {
 public:
  std::function<void(std::chrono::milliseconds)> pause() {
    return [state = state_](std::chrono::milliseconds p) {
      {
        std::lock_guard lock(state->mutex);
        ++state->scans;
      }
      state->changed.notify_all();
      std::this_thread::sleep_for(p);
    };
  }
  std::uint64_t scans() {
    std::lock_guard lock(state_->mutex);
    return state_->scans;
  }
  // Waits (bounded) until `n` scans have finished.
  bool wait_for(std::uint64_t n) {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, kWaitLimit, [&] { return state_->scans >= n; });
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::uint64_t scans = 0;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

TEST_F(DisplayDaemon, PrivateWindowIsBlackInTheStreamUntilAScanFindsItGone) {
  ScanCounter counter;
  scan_pause = counter.pause();
  // A grey block on the black half: part of the pattern that must stay.
  client.fill(400, 300, 100, 100, 0x808080);
  const auto window = brimvale::testing::make_window(client, {60, 120, 160, 120, 0x00ff00, "Chat", "Bitwarden"});
  start_agent();
  codec::test::H264Decoder decoder;
  std::vector<codec::test::DecodedPicture> pictures;
  auto decode = [&](const ServiceSideFrame& f) {
    for (auto& p : decoder.decode(f.h264)) pictures.push_back(std::move(p));
  };
  auto luma = [&](int x, int y) { return pictures.back().luma[static_cast<std::size_t>(y * kScreenWidth + x)]; };

  // The first frame already hides it: black over the window, the pattern around it.
  decode(next_video());
  for (int i = 0; i < kFramesBound && pictures.empty(); ++i) {
    client.fill(kScreenWidth - 40, 0, 40, 40, 0x010101u * static_cast<std::uint32_t>(i % 200 + 20));
    decode(next_video());
  }
  ASSERT_FALSE(pictures.empty());
  EXPECT_LT(luma(140, 180), 30) << "the private window shows";
  EXPECT_LT(luma(62, 122), 30);
  EXPECT_GT(luma(40, 180), 200) << "the white left half is masked too";
  EXPECT_GT(luma(140, 260), 200);
  EXPECT_NEAR(luma(450, 350), 126, 20) << "the grey block is gone";

  // Closed: once a scan that began after the unmapping has been stored, the next pictures show
  // the screen where the window was.
  brimvale::testing::unmap_window(client, window);
  ASSERT_TRUE(counter.wait_for(counter.scans() + 2));
  // The root under the window was not kept: paint it white again.
  client.fill(60, 120, 160, 120, 0xffffff);
  bool shown = false;
  for (int i = 0; i < kFramesBound && !shown; ++i) {
    client.fill(kScreenWidth - 40, kScreenHeight - 40, 40, 40, 0x010101u * static_cast<std::uint32_t>(i % 150 + 100));
    const std::size_t before = pictures.size();
    decode(next_video());
    // A picture with the marker (black is luma 16) was taken after the scan.
    if (pictures.size() > before && luma(kScreenWidth - 20, kScreenHeight - 20) > 80) shown = true;
  }
  ASSERT_TRUE(shown);
  EXPECT_GT(luma(140, 180), 200) << "still masked after the window closed";
}

// An agent connected to the service but asked for no pictures (no session) sleeps: no
// window scan, no cursor pass, no capture. Its only event is the monitor list it announces.
TEST_F(DisplayDaemon, NothingIsScannedOrCapturedUntilTheServiceAsks) {
  ScanCounter counter;
  scan_pause = counter.pause();
  show_named_cursor(client.get(), XC_left_ptr, "left_ptr");
  start_agent(std::nullopt, false);
  // Absence can only be watched for a while: anything the loops send ends the wait at once.
  const auto until = std::chrono::steady_clock::now() + 400ms;
  std::vector<std::string> sent;
  for (auto now = std::chrono::steady_clock::now(); now < until; now = std::chrono::steady_clock::now()) {
    pollfd p{agent->fd(), POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count();
    if (::poll(&p, 1, static_cast<int>(left) + 1) <= 0) continue;
    const auto frame = read_service_side_frame(*agent);
    if (!frame) break;
    sent.push_back(frame->video ? "video" : kind_of(frame->json));
    if (sent.back() != "monitors_changed") break;
  }
  EXPECT_EQ(sent, std::vector<std::string>{"monitors_changed"});
  EXPECT_EQ(counter.scans(), 0u) << "the blackout scanner ran with no capture asked for";
}

// The service's first command starts capture: the cursor's shape and position go out before
// the first picture, and that picture is already masked (the first scan is done before it).
TEST_F(DisplayDaemon, FirstPictureAfterTheAskIsMaskedAndCarriesTheCursor) {
  ScanCounter counter;
  scan_pause = counter.pause();
  show_named_cursor(client.get(), XC_left_ptr, "left_ptr");
  client.fill(400, 300, 100, 100, 0x808080);
  brimvale::testing::make_window(client, {60, 120, 160, 120, 0x00ff00, "Chat", "Bitwarden"});
  start_agent(std::nullopt, false);
  const auto announced = read_service_side_frame(*agent);
  ASSERT_TRUE(announced);
  ASSERT_EQ(kind_of(announced->json), "monitors_changed");
  agent->send_frame(proto::encode(ab::ForceKeyframe{}));

  const auto first = next_video();
  EXPECT_TRUE(first.key_frame);
  const auto cursor = std::find(events.begin(), events.end(), "cursor_changed");
  EXPECT_NE(cursor, events.end()) << "no cursor shape before the first picture";
  EXPECT_NE(std::find(events.begin(), events.end(), "cursor_position"), events.end())
      << "no cursor position before the first picture";
  EXPECT_NE(std::find(events.begin(), events.end(), "host_info"), events.end());
  codec::test::H264Decoder decoder;
  auto pictures = decoder.decode(first.h264);
  if (pictures.empty()) pictures = decoder.finish();
  ASSERT_FALSE(pictures.empty());
  const auto& picture = pictures.front();
  const auto luma = [&](int x, int y) { return picture.luma[static_cast<std::size_t>(y * picture.width + x)]; };
  EXPECT_LT(luma(140, 180), 30) << "the private window shows in the first picture";
  EXPECT_GT(luma(40, 180), 200) << "the picture is masked whole, not where the window is";
  EXPECT_NEAR(luma(450, 350), 126, 20) << "the grey block is gone";
}

TEST_F(DisplayDaemon, PushedListsReachTheScanner) {
  brimvale::log::CaptureLogs logs;
  ScanCounter counter;
  scan_pause = counter.pause();
  brimvale::testing::make_window(client, {400, 100, 160, 120, 0x00ff00, "KeePassXC", "Passwords"});
  start_agent();
  codec::test::H264Decoder decoder;
  std::vector<codec::test::DecodedPicture> pictures;
  auto luma = [&](int x, int y) { return pictures.back().luma[static_cast<std::size_t>(y * kScreenWidth + x)]; };
  // Frames until one shows this round's marker (black is luma 16): taken after the round began.
  auto picture_of_now = [&](int round) {
    for (int i = 0; i < kFramesBound; ++i) {
      client.fill(0, kScreenHeight - 20, 20, 20, 0x010101u * static_cast<std::uint32_t>(round % 2 == 0 ? 200 : 120));
      const std::size_t before = pictures.size();
      for (auto& p : decoder.decode(next_video().h264)) pictures.push_back(std::move(p));
      if (pictures.size() == before) continue;
      const int marker = luma(10, kScreenHeight - 10);
      if (round % 2 == 0 ? marker > 170 : (marker > 90 && marker < 150)) return true;
    }
    return false;
  };
  ASSERT_TRUE(picture_of_now(0));
  EXPECT_GT(luma(480, 160), 100) << "masked before any list names it";

  agent->send_frame(proto::encode(ab::SetBlackoutLists{"Foo\r\n Foo \n\nKeePassXC", std::nullopt}));
  const auto limit = std::chrono::steady_clock::now() + kWaitLimit;
  while (logs.text().find("blackout config updated") == std::string::npos && std::chrono::steady_clock::now() < limit) {
    std::this_thread::yield();
  }
  EXPECT_NE(logs.text().find("INFO brimvale_capture::win_blackout: blackout config updated class_count=7 title_count=2"),
            std::string::npos)
      << logs.text();
  ASSERT_TRUE(counter.wait_for(counter.scans() + 2));
  ASSERT_TRUE(picture_of_now(1));
  EXPECT_LT(luma(480, 160), 30) << "not masked once the list names its class";
}

TEST_F(DisplayDaemon, PrivacyOverlayGoesBeforeTheAgentExits) {
  brimvale::log::CaptureLogs logs;
  start_agent();
  next_video();
  auto overlays = [&] { return brimvale::testing::windows_of_class(client, "GFBlackoutOverlay").size(); };
  // Waits (bounded) until the worker has carried the command out.
  auto overlays_become = [&](std::size_t n) {
    const auto limit = std::chrono::steady_clock::now() + kWaitLimit;
    while (overlays() != n && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
    return overlays();
  };
  for (const bool enabled : {true, false, true}) {
    agent->send_frame(proto::encode(ab::SetBlackout{enabled}));
    ASSERT_EQ(overlays_become(enabled ? 1 : 0), enabled ? 1u : 0u) << logs.text();
  }

  agent->send_frame(proto::encode(ab::Shutdown{}));
  while (read_service_side_frame(*agent)) {
  }
  done.get();
  EXPECT_EQ(overlays(), 0u);
  const auto text = logs.text();
  const auto dispatched = text.find("INFO brimvale_capture_agent: AgentBound::SetBlackout dispatched enabled=true");
  const auto exiting = text.find("DEBUG brimvale_capture_agent::blackout: blackout worker exiting");
  const auto finished = text.find("INFO brimvale_capture_agent: brimvale-capture-agent done");
  ASSERT_NE(dispatched, std::string::npos) << text;
  ASSERT_NE(exiting, std::string::npos) << text;
  EXPECT_LT(exiting, finished) << text;
}

// The server's slave input devices, read on the test's own connection: name and enabled.
std::vector<std::pair<std::string, bool>> input_devices(Display* d) {
  std::vector<std::pair<std::string, bool>> out;
  int count = 0;
  XIDeviceInfo* info = XIQueryDevice(d, XIAllDevices, &count);
  for (int i = 0; i < count; ++i) {
    if (info[i].use == XISlavePointer || info[i].use == XISlaveKeyboard || info[i].use == XIFloatingSlave) {
      out.emplace_back(info[i].name, info[i].enabled != 0);
    }
  }
  XIFreeDeviceInfo(info);
  return out;
}

bool is_xtest_device(const std::string& name) { return name.find("XTEST") != std::string::npos; }

// Whether every physical input device of the server is disabled (blocked) or enabled, once the
// agent has carried out the command (bounded, for a hung test only).
bool devices_once(Display* d, bool blocked) {
  const auto limit = std::chrono::steady_clock::now() + kWaitLimit;
  for (;;) {
    bool all = true;
    for (const auto& [name, enabled] : input_devices(d)) all = all && (is_xtest_device(name) || enabled == !blocked);
    if (all) return true;
    if (std::chrono::steady_clock::now() > limit) return false;
  }
}

TEST_F(DisplayDaemon, BlockedLocalInputLetsTheViewersInputThrough) {
  start_agent();
  agent->send_frame(proto::encode(ab::SetInputDisabled{true}));
  ASSERT_TRUE(devices_once(client.get(), true));
  for (const auto& [name, enabled] : input_devices(client.get())) EXPECT_EQ(enabled, is_xtest_device(name)) << name;
  // The viewer's pointer still moves: the agent injects through XTest.
  agent->send_frame(proto::encode(ab::InjectInput{ie::MouseMove{0.25f, 0.5f}}));
  EXPECT_EQ(pointer_once_at({160, 240}), std::make_pair(160, 240));
  agent->send_frame(proto::encode(ab::SetInputDisabled{false}));
  EXPECT_TRUE(devices_once(client.get(), false));
}

TEST_F(DisplayDaemon, ExitRestoresEveryChangedDisplayAndTheWallpaper) {
  auto settings = std::make_shared<platform::InMemoryDisplaySettings>();
  settings->add_display("A", {{1920, 1080}, {1280, 720}});
  settings->add_display("B", {{2560, 1440}, {1920, 1080}});
  settings->set_current_wallpaper("/pics/lake.png");
  auto commands = std::make_shared<platform::RecordingCommandRunner>();
  controls.display_settings = settings;
  controls.commands = commands;
  controls.session_desktop = [] { return std::string("GNOME"); };
  start_agent();
  for (const proto::AgentBound& c : std::vector<proto::AgentBound>{
           ab::SetMonitor{"A"}, ab::SetDisplayResolution{1280, 720}, ab::SetMonitor{"B"},
           ab::SetDisplayResolution{1920, 1080}, ab::SetDisplayResolution{0, 0}, ab::SetDisplayResolution{1920, 1080},
           ab::SetWallpaperRemoved{true}, ab::OpenSystemPanel{proto::SystemPanel::DisplaySettings},
           ab::SetMonitor{"B"}, ab::SetDisplayResolution{0, 0}}) {
    agent->send_frame(proto::encode(c));
  }
  agent->send_frame(proto::encode(ab::Shutdown{}));
  while (read_service_side_frame(*agent)) {
  }
  done.get();
  // A was changed while selected earlier and is restored too, not only the display selected at exit.
  EXPECT_EQ(settings->current_mode("A"), (platform::DisplayResolution{1920, 1080}));
  EXPECT_EQ(settings->current_mode("B"), (platform::DisplayResolution{2560, 1440}));
  EXPECT_EQ(settings->wallpapers_applied(), (std::vector<std::string>{"", "/pics/lake.png"}));
  EXPECT_EQ(commands->calls(), (std::vector<std::vector<std::string>>{{"gnome-control-center", "display"}}));
}

// Shows a named cursor of the X cursor font on the root window (the pointer is over it).
void show_named_cursor(Display* d, unsigned shape, const char* name) {
  const Cursor cursor = XCreateFontCursor(d, shape);
  XFixesSetCursorName(d, cursor, name);
  XDefineCursor(d, DefaultRootWindow(d), cursor);
  XFreeCursor(d, cursor);
  XSync(d, False);
}

TEST_F(DisplayDaemon, CursorShapesReachTheServiceInOrder) {
  show_named_cursor(client.get(), XC_left_ptr, "left_ptr");
  start_agent();
  // Each change is awaited as an event before the next one is made.
  const auto next_cursor_event = [&]() -> std::string {
    for (;;) {
      auto frame = read_service_side_frame(*agent);
      if (!frame) return "pipe ended";
      if (frame->video) continue;
      const std::string kind = kind_of(frame->json);
      if (kind == "cursor_changed" || kind == "cursor_image") return frame->json;
    }
  };
  EXPECT_EQ(next_cursor_event(), R"({"kind":"cursor_changed","cursor":"default"})");
  show_named_cursor(client.get(), XC_xterm, "xterm");
  EXPECT_EQ(next_cursor_event(), R"({"kind":"cursor_changed","cursor":"text"})");
  show_named_cursor(client.get(), XC_left_ptr, "left_ptr");
  EXPECT_EQ(next_cursor_event(), R"({"kind":"cursor_changed","cursor":"default"})");
  show_named_cursor(client.get(), XC_sb_up_arrow, "up_arrow");
  EXPECT_EQ(kind_of(next_cursor_event()), "cursor_image");
}

}  // namespace
}  // namespace brimvale::capture_agent
