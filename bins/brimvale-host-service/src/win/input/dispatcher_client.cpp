#include "win/input/dispatcher_client.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <thread>

#include <fmt/format.h>

#include "brimvale/base/error.hpp"
#include "brimvale/base/file_io.hpp"
#include "brimvale/base/overloaded.hpp"
#include "brimvale/input/key_table.hpp"
#include "brimvale/input_dispatcher/client.hpp"
#include "brimvale/input_dispatcher/desktop_detection.hpp"
#include "brimvale/logging/logging.hpp"
#include "win/spawn/system_launch.hpp"

namespace brimvale::host_service::win::input {
namespace {

namespace dc = input_dispatcher::daemon_command;
namespace ie = proto::input_event;

// What a program started in `session` needs to find it: its session name (which the
// detector reads) and the session's display with the authority its programs use.
spawn::EnvOverrides session_overrides(const platform::Host& host, platform::SessionId session) {
  spawn::EnvOverrides out{{"XDG_SESSION_ID", input_dispatcher::session_name_of(session)}};
  std::optional<platform::SessionInfo> info;
  try {
    info = host.sessions()->find(session);
  } catch (const std::exception&) {
    // an unreadable table: the service's own display settings stay
  }
  if (!info) return out;
  const auto display = spawn::display_overrides(spawn::session_display_access(host, *info));
  out.insert(out.end(), display.begin(), display.end());
  return out;
}

// The stamp of a detector's file: the time, moved past the previous stamp so that two runs
// (the dispatcher thread's and the watcher's) never share a file.
std::int64_t detector_stamp(std::int64_t now_ns) {
  static std::atomic<std::int64_t> last{0};
  std::int64_t previous = last.load();
  std::int64_t next = 0;
  do {
    next = std::max(now_ns, previous + 1);
  } while (!last.compare_exchange_weak(previous, next));
  return next;
}

std::string first_line_trimmed(const std::string& text) {
  std::string line = text.substr(0, text.find('\n'));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  const auto first = line.find_first_not_of(" \t\r\v\f");
  if (first == std::string::npos) return {};
  const auto last = line.find_last_not_of(" \t\r\v\f");
  return line.substr(first, last - first + 1);
}

// A viewer's scroll amount to wheel units: ×1.2 in float, rounded half away from zero,
// saturating, NaN as 0.
std::int32_t wheel_units(float delta, float factor) {
  const float scaled = delta * factor;
  if (std::isnan(scaled)) return 0;
  const float rounded = std::round(scaled);
  if (rounded >= 2147483648.0f) return std::numeric_limits<std::int32_t>::max();
  if (rounded < -2147483648.0f) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(rounded);
}

input_dispatcher::DaemonButton daemon_button(proto::PointerButton b) {
  switch (b) {
    case proto::PointerButton::Right: return input_dispatcher::DaemonButton::Right;
    case proto::PointerButton::Middle: return input_dispatcher::DaemonButton::Middle;
    case proto::PointerButton::Back: return input_dispatcher::DaemonButton::Back;
    case proto::PointerButton::Forward: return input_dispatcher::DaemonButton::Forward;
    default: return input_dispatcher::DaemonButton::Left;
  }
}

}  // namespace

std::string dispatcher_pipe_name(platform::SessionId session, std::string_view desktop) {
  std::string lower(desktop);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return fmt::format("gf-host-input-{}-{}", session, lower);
}

std::filesystem::path service_temp_dir(const platform::Host& host) {
  const std::filesystem::path dir = host.folders().run_dir / "tmp";
  std::error_code ec;
  std::filesystem::create_directories(host.folders().run_dir, ec);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    throw Error("create temporary folder " + dir.string(), std::make_exception_ptr(Error(os_error_text(errno))));
  }
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
      (st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    throw Error("temporary folder " + dir.string() + " is not a private folder of this account; refusing it");
  }
  return dir;
}

std::string detect_desktop_via_child(const platform::Host& host, const std::filesystem::path& program,
                                     platform::SessionId session) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(host.clock().system_now().time_since_epoch());
  const std::filesystem::path file =
      service_temp_dir(host) / fmt::format("gf-detect-{}.txt", detector_stamp(std::max<std::int64_t>(0, ns.count())));
  std::error_code ec;
  std::filesystem::remove(file, ec);
  {
    // Closed at once: the detector is neither waited for nor ended here.
    auto detector = spawn::spawn_dispatcher_with_args(host, program, session, spawn::DesktopTarget::Default,
                                                      {"detect-desktop"}, file, session_overrides(host, session));
  }
  const auto deadline = std::chrono::steady_clock::now() + kDetectTimeout;
  for (;;) {
    std::string text;
    try {
      text = read_file(file);
    } catch (const std::exception&) {
      // not readable yet
    }
    const std::string name = first_line_trimmed(text);
    if (!name.empty()) {
      if (!input_dispatcher::valid_desktop_name(name)) {
        // It becomes part of a pipe name and a program's argument.
        throw Error("detector reported an invalid desktop name; log at " + file.string());
      }
      std::filesystem::remove(file, ec);
      return name;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      throw Error("detector didn't write desktop name within 2s; log at " + file.string());
    }
    std::this_thread::sleep_for(kDetectPollInterval);
  }
}

RunningDispatcher spawn_dispatcher(const platform::Host& host, const std::filesystem::path& program) {
  const platform::SessionId session = host.sessions()->active_console_session();
  if (session == platform::kNoConsoleSession) throw Error("no active console session");
  const std::string desktop =
      with_context("detect active input desktop", [&] { return detect_desktop_via_child(host, program, session); });
  BV_LOG_INFO(kInputLogTarget, "spawning dispatcher", log::field("session", session), log::field("desktop", desktop));
  spawn::DesktopTarget target = spawn::DesktopTarget::Default;
  if (desktop == platform::kWinlogonDesktop) {
    target = spawn::DesktopTarget::Winlogon;
  } else if (desktop != platform::kDefaultDesktop) {
    BV_LOG_WARN(kInputLogTarget, "unknown desktop; using Default", log::field("other", desktop));
  }
  const std::string pipe_name = dispatcher_pipe_name(session, desktop);
  auto spawned =
      spawn::spawn_dispatcher_in_session(host, program, session, target, pipe_name, session_overrides(host, session));
  UniqueFd pipe;
  try {
    // Tried from the launch on: the first input waits only as long as the daemon takes to listen.
    pipe = input_dispatcher::connect_started_dispatcher(host.pipes(), pipe_name, kDispatcherStartPause,
                                                        kDispatcherConnectLimit, spawned.pid);
  } catch (...) {
    // Left running it would hold the pipe name and block every later start for this desktop.
    (void)spawned.process.terminate();
    spawned.process.close();
    throw;
  }
  BV_LOG_INFO(kInputLogTarget, "dispatcher up", log::field("pid", spawned.pid), log::field("pipe", pipe_name));
  return RunningDispatcher{desktop, session, std::move(spawned.process), spawned.pid, std::move(pipe)};
}

std::vector<input_dispatcher::DaemonCommand> commands_for_event(const proto::InputEvent& event) {
  using Commands = std::vector<input_dispatcher::DaemonCommand>;
  return std::visit(
      Overloaded{
          [](const ie::MouseMove& e) { return Commands{dc::MouseMoveNorm{e.x, e.y}}; },
          [](const ie::MouseButton& e) {
            if (e.button == proto::PointerButton::Unknown) return Commands{};
            const auto b = daemon_button(e.button);
            Commands out{dc::MouseMoveNorm{e.x, e.y}};
            if (e.pressed) {
              out.emplace_back(dc::MouseDown{b});
            } else {
              out.emplace_back(dc::MouseUp{b});
            }
            return out;
          },
          [](const ie::MouseScroll& e) {
            const std::int32_t sx = wheel_units(e.dx, 1.2f);
            const std::int32_t sy = wheel_units(e.dy, -1.2f);
            if (sx == 0 && sy == 0) return Commands{};
            return Commands{dc::MouseMoveNorm{e.x, e.y}, dc::MouseScroll{sx, sy}};
          },
          [](const ie::Key& e) {
            const auto vk = ::brimvale::input::key_to_vk(e.key);
            if (vk.flag == ::brimvale::input::KeyFlag::NoKey) return Commands{};
            const bool extended = vk.flag == ::brimvale::input::KeyFlag::Extended;
            if (e.pressed) return Commands{dc::KeyDown{vk.vk, extended}};
            return Commands{dc::KeyUp{vk.vk, extended}};
          },
          [](const ie::TypeChar& e) { return Commands{dc::Type{e.text}}; },
          [](const ie::ClipboardText& e) { return Commands{dc::Type{e.text}}; },
          [](const auto&) { return Commands{}; },
      },
      event);
}

}  // namespace brimvale::host_service::win::input
