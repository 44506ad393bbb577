// brimvale-e2e-demo: one whole code-mode session on this machine, from the desk app's request
// to the viewer leaving, and what the viewer saw.

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "brimvale/base/error.hpp"
#include "brimvale/testing/e2e/end_to_end.hpp"

#if !defined(BRIMVALE_HOST_SERVICE_BIN) || !defined(BRIMVALE_CAPTURE_AGENT_BIN) || !defined(BRIMVALE_INPUT_DISPATCHER_BIN)
#error "BRIMVALE_HOST_SERVICE_BIN, BRIMVALE_CAPTURE_AGENT_BIN and BRIMVALE_INPUT_DISPATCHER_BIN must name the programs"
#endif

namespace {

constexpr std::string_view kUsage = R"(Usage: brimvale-e2e-demo [options]

Runs the host service with its capture agent, a relay on loopback and a test viewer: the
viewer pairs with the access code and password, watches the screen, moves the pointer, types
and leaves. Writes the first picture it decoded and the stream it received.

Options:
  --display NAME   use this X display (default: $DISPLAY; none: a private Xvfb with a moving
                   test pattern). On a given display the viewer only moves the pointer.
  --xvfb           use a private Xvfb with the test pattern even when $DISPLAY is set
  --size WxH       size of the private Xvfb (default 1280x720)
  --seconds N      how long the viewer watches (default 3)
  --out DIR        where first-frame.png, stream.mp4 and the service's files go
                   (default ./e2e-out)
  --service PATH   the host service program (default: the one built with this program)
  --agent PATH     the capture agent program (default: the one built with this program)
  --dispatcher PATH  the input dispatcher program (default: the one built with this program)
  --help           this text
)";

int usage_error(std::string_view message) {
  fmt::print(stderr, "brimvale-e2e-demo: {}\n\n{}", message, kUsage);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace brimvale::testing::e2e;
  EndToEndOptions options;
  options.service_program = BRIMVALE_HOST_SERVICE_BIN;
  options.agent_program = BRIMVALE_CAPTURE_AGENT_BIN;
  options.input_dispatcher_program = BRIMVALE_INPUT_DISPATCHER_BIN;
  options.watch = std::chrono::seconds(3);
  std::filesystem::path out = "e2e-out";
  bool own_xvfb = false;
  std::optional<std::string> display;
  if (const char* env = std::getenv("DISPLAY"); env && *env) display = env;

  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string(argv[++i]);
    };
    if (arg == "--help" || arg == "-h") {
      fmt::print("{}", kUsage);
      return 0;
    } else if (arg == "--xvfb") {
      own_xvfb = true;
    } else if (arg == "--display") {
      auto v = value();
      if (!v) return usage_error("--display needs a name");
      display = *v;
    } else if (arg == "--size") {
      auto v = value();
      int w = 0, h = 0;
      if (!v || std::sscanf(v->c_str(), "%dx%d", &w, &h) != 2 || w < 64 || h < 64 || w > 8192 || h > 8192) {
        return usage_error("--size needs WxH, each 64 to 8192");
      }
      options.width = w;
      options.height = h;
    } else if (arg == "--seconds") {
      auto v = value();
      char* end = nullptr;
      const long s = v ? std::strtol(v->c_str(), &end, 10) : 0;
      if (!v || *end != '\0' || s < 1 || s > 3600) return usage_error("--seconds needs 1 to 3600");
      options.watch = std::chrono::seconds(s);
    } else if (arg == "--out") {
      auto v = value();
      if (!v) return usage_error("--out needs a folder");
      out = *v;
    } else if (arg == "--service" || arg == "--agent" || arg == "--dispatcher") {
      auto v = value();
      if (!v) return usage_error(fmt::format("{} needs a path", arg));
      if (arg == "--service") options.service_program = *v;
      if (arg == "--agent") options.agent_program = *v;
      if (arg == "--dispatcher") options.input_dispatcher_program = *v;
    } else {
      return usage_error(fmt::format("unknown argument {}", arg));
    }
  }
  if (!own_xvfb) options.display = display;

  try {
    std::filesystem::create_directories(out);
    out = std::filesystem::absolute(out);
    // A fresh folder for the service's state each run; the pictures and the stream beside it.
    std::filesystem::remove_all(out / "host");
    options.work_dir = out / "host";
    options.first_picture_png = out / "first-frame.png";
    options.stream_mp4 = out / "stream.mp4";
    fmt::print("Display: {}\n", options.display ? *options.display : std::string("a private Xvfb with the test pattern"));
    const EndToEndReport r = run_end_to_end(options);

    fmt::print("Access code:            {}\n", r.code);
    fmt::print("Desk app saw:           {}\n", fmt::join(r.phases, " -> "));
    fmt::print("Frames received:        {} ({} decoded pictures, {} other frames)\n", r.frames_received,
               r.pictures_decoded, r.other_frames);
    fmt::print("First-frame latency:    {:.1f} ms (viewer paired -> first picture decoded)\n",
               static_cast<double>(r.first_frame_latency.count()) / 1000.0);
    if (r.frames_received >= 2) {
      fmt::print("Mean frame interval:    {:.1f} ms\n", static_cast<double>(r.mean_frame_interval.count()) / 1000.0);
    } else {
      fmt::print("Mean frame interval:    none (one frame: the screen did not change)\n");
    }
    // The session's first input starts the input dispatcher, so its time is mostly that
    // start; the latency a user feels is the steady state after it.
    const char* first_input = options.input_dispatcher_program ? "First input, dispatcher start included:"
                                                               : "First input:";
    if (r.pointer_read_back && r.first_input_round_trip.count() == 0) {
      fmt::print("{} pointer never arrived: sent to ({}, {}), X server reports ({}, {})\n", first_input,
                 r.pointer_sent.first, r.pointer_sent.second, r.pointer_read_back->first, r.pointer_read_back->second);
    } else if (r.pointer_read_back) {
      fmt::print("{} {:.1f} ms (pointer sent to ({}, {}), X server reports ({}, {}))\n", first_input,
                 static_cast<double>(r.first_input_round_trip.count()) / 1000.0, r.pointer_sent.first,
                 r.pointer_sent.second, r.pointer_read_back->first, r.pointer_read_back->second);
    }
    if (!r.pointer_latency_ms.empty()) {
      fmt::print("Pointer latency:        {} (viewer's send -> X server's report)\n",
                 latency_summary(r.pointer_latency_ms, "moves"));
    }
    if (!r.key_latency_ms.empty()) {
      fmt::print("Key latency:            {} (viewer's send -> X server's report)\n",
                 latency_summary(r.key_latency_ms, "presses"));
    }
    if (!r.typed.empty()) fmt::print("Typed:                  \"{}\", X server delivered \"{}\"\n", r.typed, r.keys_seen);
    if (!r.capture_to_viewer_ms.empty()) {
      // The start (the frames made while the first picture was being made, and the settling
      // after it) apart from the steady state, each labelled as what it is.
      const ScreenToViewer split = split_screen_to_viewer(r.capture_to_viewer_ms);
      fmt::print("Screen-to-viewer:       steady state, after the first {} pattern frames: {}\n", kStartUpPictures,
                 latency_summary(split.steady_ms, "frames"));
      fmt::print("                        start-up, the first {} pattern frames after the first picture: {}\n",
                 kStartUpPictures, latency_summary(split.start_up_ms, "frames"));
    }
    if (r.cpu_window.count() > 0) {
      const double window_s = static_cast<double>(r.cpu_window.count()) / 1000.0;
      fmt::print("Host CPU while watching: service {:.3f} s per s, service + agent {:.3f} s per s over {:.1f} s "
                 "(input included)\n",
                 r.service_cpu_ms / 1000.0 / window_s, r.host_cpu_ms / 1000.0 / window_s, window_s);
    }
    if (r.first_picture_match) {
      fmt::print("First picture:          pattern frame {}, {} of {} points match (worst channel off by {})\n",
                 *r.first_picture_stamp, r.first_picture_match->points - r.first_picture_match->mismatches,
                 r.first_picture_match->points, r.first_picture_match->worst_channel);
    }
    fmt::print("Service exit status:    {}\n", r.service_exit ? std::to_string(*r.service_exit) : "still running");
    fmt::print("Wrote {} ({}x{}) and {}\n", options.first_picture_png->string(), r.first_picture.width,
               r.first_picture.height, options.stream_mp4->string());
    return r.service_exit == 0 ? 0 : 1;
  } catch (const std::exception& e) {
    fmt::print(stderr, "brimvale-e2e-demo: {}\n", brimvale::describe(e));
    return 1;
  }
}
