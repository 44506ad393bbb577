#pragma once
// One whole code-mode session, as a user would see it: the real host service (`debug
// --spawn-agent`, so it supervises the real capture agent), a brokering relay on loopback, a
// desk app played over the ui socket, and a viewer that pairs with the code and password,
// watches the stream, moves the pointer, types, and leaves.
//
// Everything the service keeps (run folder, program data, registry, app data) lives in a
// private folder; the X display is a private Xvfb painted with the moving test pattern unless
// the caller names a display (then nothing is painted and nothing is typed there: the session
// only moves the pointer).
//
// run_end_to_end blocks the calling thread for the whole run. It throws brimvale::Error with
// the step that failed ("wait for the access code: ...") and the tail of the service's log.
//
// A test adds steps of its own through EndToEndOptions::probe: they run once the viewer has its
// first picture and its input landed, while it still reads the stream.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "brimvale/proto/host_control.hpp"
#include "brimvale/testing/brokering_relay.hpp"
#include "brimvale/testing/e2e/test_pattern.hpp"

namespace brimvale::testing::e2e {

// What a test's own steps reach during the session. Used on the run's strand, by the probe's
// task only; every wait is bounded by the run's step limit.
class SessionProbe {
 public:
  virtual ~SessionProbe() = default;
  // The paired viewer, for its input (send_input) and its other streams. Its primary stream is
  // read by the run: frames come through wait_frame.
  virtual PairingViewer& viewer() = 0;
  // The X display of the host session.
  virtual const std::string& display() const = 0;
  virtual pid_t service_pid() const = 0;
  // The capture agent the service runs now (a child of the service); throws when there is none.
  virtual pid_t agent_pid() const = 0;
  // The service's output so far.
  virtual std::string service_output() const = 0;
  // Waits for the first frame (video excluded) from now on that `match` accepts. Throws Error
  // naming `what` when none came within the step limit or the stream failed.
  virtual boost::asio::awaitable<ViewerFrame> wait_frame(std::function<bool(const ViewerFrame&)> match,
                                                         std::string what) = 0;
  // Runs `work` on a thread of its own, so that the session goes on meanwhile; rethrows its
  // failure.
  virtual boost::asio::awaitable<void> blocking(std::function<void()> work) = 0;
  // Stops the service in the middle of the session (Ctrl-C, as in a terminal) and waits for it
  // to exit: the run then ends when the probe returns, without the viewer's leaving.
  virtual boost::asio::awaitable<void> stop_service() = 0;
};

// A service program another party started for the run (in a namespace, as another account):
// the run signals it and waits for it through this, and the object ends it when it goes.
class StartedService {
 public:
  virtual ~StartedService() = default;
  virtual pid_t pid() const = 0;
  virtual void signal(int sig) = 0;
  // Its exit status, or -signal when a signal ended it; none while it runs after `limit`.
  virtual std::optional<int> wait(std::chrono::milliseconds limit) = 0;
};

// How the run starts the service in place of `debug --spawn-agent` as a child of its own: as the
// service's unit starts it (no command), or in broker mode ("--use-capture-agent"), by the caller.
struct ServiceLaunch {
  // The arguments after the program.
  std::vector<std::string> args;
  // The variables over the run's own (which name its private folders, the conductor address and
  // the log filter); nothing else of the test's environment reaches the service.
  std::map<std::string, std::string> env;
  // Starts the program (argv[0]) with exactly `env`.
  std::function<std::unique_ptr<StartedService>(const std::vector<std::string>& argv,
                                                std::map<std::string, std::string> env)>
      start;
  // How it is asked to stop (the unit's stop: SIGTERM).
  int stop_signal = 15;
};

struct EndToEndOptions {
  // The programs under test. They are copied into one folder of the run, so that the service
  // finds the programs it starts beside itself, as in an installation.
  std::filesystem::path service_program;  // brimvale-host-service
  std::filesystem::path agent_program;    // brimvale-capture-agent
  // brimvale-input-dispatcher, which injects the viewer's input; none: the service falls back
  // to injecting through the capture agent.
  std::optional<std::filesystem::path> input_dispatcher_program;
  // brimvale-clip-bridge, which each relay session starts for the console user; none: not there.
  std::optional<std::filesystem::path> clip_bridge_program;
  // none: `debug --spawn-agent`, a child of the run, on the run's display. Set: the service as
  // the caller starts it; its output is then its log file (service.log in its program data).
  std::optional<ServiceLaunch> launch;
  std::optional<std::string> display;     // an existing X display; none: a private Xvfb
  int width = 1280;                       // of the private Xvfb
  int height = 720;
  int pattern_fps = 30;
  // How long the viewer watches after its first picture (input included), and at least how
  // many pictures it decodes before it leaves.
  std::chrono::milliseconds watch{std::chrono::seconds(2)};
  std::size_t min_pictures = 10;
  std::optional<std::filesystem::path> first_picture_png;
  std::optional<std::filesystem::path> stream_mp4;
  // The service's output and the private folders are kept here; none: a temporary folder,
  // removed afterwards.
  std::optional<std::filesystem::path> work_dir;
  // Bounds every wait for the service, the relay or the X server; only a broken run reaches it.
  std::chrono::seconds step_limit{20};
  // The viewer takes the direct path the host offers, through a loopback forwarder in front of
  // the host, and moves the pointer over it; then the path goes silent (the forwarder stops
  // forwarding, as after a Wi-Fi change) while video flows and the viewer sends input into it.
  // The viewer goes back to the relay when its end of the path times out, and the run goes on
  // there as usual (pointer, typing, watching). The service's QUIC idle time-out is
  // kSilentPathIdleSecs (with a keep-alive under it); the caller installs the same for this
  // process's endpoints before the run (testing::ScopedTransportSettings).
  bool direct_path_goes_silent = false;
  // How long the session waits with its access code before the viewer joins (the capture
  // agent runs meanwhile).
  std::chrono::milliseconds pair_after{0};
  // A test's own steps, after the input checks and before the watching window.
  std::function<boost::asio::awaitable<void>(SessionProbe&)> probe;
};

// One frame as the viewer read it from the primary stream.
struct FrameSeen {
  std::uint32_t flags = 0;
  std::uint64_t pts_us = 0;
  std::size_t bytes = 0;                 // payload length
  std::vector<std::uint8_t> payload;     // kept for frames other than video only
};

// How many events the steady-state input figures are taken over.
inline constexpr int kSteadyPointerMoves = 40;
inline constexpr int kSteadyKeyPresses = 40;
inline constexpr const char* kSilentPathIdleSecs = "3";
inline constexpr const char* kSilentPathKeepAliveSecs = "1";
// Input events the viewer sends into the silent path, lost with it.
inline constexpr std::size_t kSilentPathLostInputs = 3;

struct EndToEndReport {
  // The desk app's view: each code_session_status phase the ui socket pushed, in order
  // ("connecting", "waiting", ...), the code the relay assigned, and the code shown after the
  // viewer left.
  std::vector<std::string> phases;
  std::string code;
  std::optional<std::string> code_after_end;
  // The host's registration as the relay received it.
  std::optional<proto::relay_request::RegisterHost> registration;

  // Video.
  std::size_t frames_received = 0;   // video frames read from the stream
  std::size_t pictures_decoded = 0;
  std::size_t other_frames = 0;      // cursor, monitors and the like
  std::chrono::microseconds first_frame_latency{};  // viewer paired -> first decoded picture
  std::chrono::microseconds mean_frame_interval{};  // between video frames as they arrived
  RgbPicture first_picture;
  std::optional<std::uint32_t> first_picture_stamp;  // pattern frame shown in it
  std::optional<PatternMatch> first_picture_match;   // against that pattern frame
  // When the pattern frame of the first picture was shown, from the moment the viewer paired
  // (negative: drawn before the viewer came).
  std::optional<std::chrono::milliseconds> first_picture_drawn_after_pairing;
  // Every frame read from the primary stream, in order.
  std::vector<FrameSeen> frames_seen;
  // Pattern frame shown -> its picture decoded at the viewer, once per distinct frame after
  // the first picture, in the order they came (ms). The first of them are the start, not the
  // stream's steady state: see split_screen_to_viewer.
  std::vector<double> capture_to_viewer_ms;
  std::uint32_t pattern_frames_painted = 0;

  // With direct_path_goes_silent: the pixel aimed at over the direct path and where the pointer
  // went; video frames read over the direct path, and over the relay after the viewer fell back.
  std::pair<int, int> direct_pointer_sent{};
  std::optional<std::pair<int, int>> direct_pointer_read_back;
  std::size_t frames_on_direct = 0;
  std::size_t frames_after_loss = 0;
  bool fell_back = false;

  // Input. The session's first input starts the input dispatcher (when there is one), so its
  // time is mostly that start; the steady state is measured after it, one event at a time.
  std::pair<int, int> pointer_sent{};      // pixel the viewer aimed at first
  std::optional<std::pair<int, int>> pointer_read_back;
  // The first pointer move: sent by the viewer -> the X server reports the pointer there.
  std::chrono::microseconds first_input_round_trip{};
  std::string typed;                             // text the viewer typed
  std::string keys_seen;                         // key presses the X server delivered, as text
  // Steady state (ms), each from the viewer's send to the X server's report: pointer moves
  // (kSteadyPointerMoves, read back from the server) and key presses (kSteadyKeyPresses, as
  // the server delivered them; only on the private display, where typing is harmless).
  std::vector<double> pointer_latency_ms;
  std::vector<double> key_latency_ms;

  // Host CPU (service + capture agent, user + system) over the watching window, and the
  // video frames received in that window.
  double host_cpu_ms = 0;
  double service_cpu_ms = 0;  // of which the service's own
  std::size_t frames_in_cpu_window = 0;
  std::chrono::milliseconds cpu_window{};

  // Whether the probe stopped the service mid-session.
  bool service_stopped_in_session = false;
  // The service after its Ctrl-C: exit status (or -signal), and its log.
  std::optional<int> service_exit;
  std::string service_log;
};

EndToEndReport run_end_to_end(const EndToEndOptions& options);

// The viewer sends one host-control command and waits for the host's answer to it, the control
// result whose JSON names `kind` ("set_input_disabled"); returns that JSON. Throws as
// SessionProbe::wait_frame.
boost::asio::awaitable<std::string> send_host_control(SessionProbe& probe, const proto::HostControlCmd& command,
                                                      std::string kind);

// p in [0, 100] of `values` (nearest rank); 0 when empty.
double percentile(std::vector<double> values, double p);

// The screen-to-viewer samples that belong to the start: the pictures made while the first one
// was being made (the host's backlog) and the settling after it. The rest is the steady state.
inline constexpr std::size_t kStartUpPictures = 30;

struct ScreenToViewer {
  std::vector<double> start_up_ms;  // the first kStartUpPictures samples (or fewer)
  std::vector<double> steady_ms;    // every sample after them
};
ScreenToViewer split_screen_to_viewer(const std::vector<double>& capture_to_viewer_ms);

// Below this many samples the nearest-rank p99 is the largest sample, and is named so.
inline constexpr std::size_t kSamplesForP99 = 100;

// "p50 12.3 ms, p99 20.1 ms over 570 frames" (`what` naming the samples), or with fewer than
// kSamplesForP99 samples "p50 12.3 ms, largest 20.1 ms over 61 frames (too few for a p99)";
// "no frames" when empty.
std::string latency_summary(const std::vector<double>& ms, std::string_view what);

}  // namespace brimvale::testing::e2e
