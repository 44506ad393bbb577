#pragma once
// The privacy overlay: while privacy mode is on, one black window per monitor, each with a
// short notice, hides the host's screens from the person at the host. On X each is an
// override-redirect window (so no window manager moves, frames or focuses it) that takes no
// input (an empty input shape: clicks reach the windows below) and asks for no keyboard
// focus. X has no way to keep a window out of another client's screen capture, so the
// viewer's picture shows the black overlay too; each window says so in a warning.
// Log target "brimvale_capture_agent::blackout".
//
// Threads: an OverlaySet and its windows belong to the one thread that made it (the worker
// thread "gf-blackout-worker"); only WakeSignal::wake is for other threads.

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "brimvale/base/unique_fd.hpp"
#include "main/agent_host.hpp"

namespace brimvale::capture_agent::blackout {

inline constexpr std::string_view kBlackoutLogTarget = "brimvale_capture_agent::blackout";
inline constexpr std::string_view kOverlayWindowClass = "GFBlackoutOverlay";
inline constexpr std::string_view kOverlayTitle = "Brimvale Privacy";
inline constexpr std::string_view kOverlayHeading = "Privacy mode active";
inline constexpr std::string_view kOverlayBody =
    "This screen is being viewed remotely.\nPress Ctrl+Alt+Del for system access.";
inline constexpr std::string_view kOverlayFontFamily = "Segoe UI";
// The longest the worker waits for a command, while it has windows up, before it looks at
// their events again; with none up it waits for a command (each wakes it) or the connection.
inline constexpr std::chrono::milliseconds kBlackoutCommandWait{50};
// An area less tall than this is painted black without text.
inline constexpr int kOverlayTextMinHeight = 100;
inline constexpr int kOverlayHeadingMinPx = 28;

// An area in pixels of the painted window; right and bottom exclusive.
struct TextBox {
  int left = 0;
  int top = 0;
  int right = 0;
  int bottom = 0;
  bool operator==(const TextBox&) const = default;
};

// Where the notice goes in a painted area of `height` rows starting at row `top`.
struct OverlayTextLayout {
  int heading_px = 0;  // heading font height: height / 18, at least 28
  int body_px = 0;     // body font height: 2/3 of the heading's
  TextBox heading;     // the heading, one line centred in both directions
  TextBox body;        // the two body lines, centred across, from the top of the box
  bool operator==(const OverlayTextLayout&) const = default;
};

// The notice's layout for a painted area; none (black only) below kOverlayTextMinHeight rows.
// Pure.
std::optional<OverlayTextLayout> overlay_text_layout(int left, int top, int width, int height);

// Wakes the worker out of its wait at once (the stand-in for its thread message): an eventfd.
class WakeSignal {
 public:
  WakeSignal();  // throws brimvale::Error when the eventfd cannot be made
  WakeSignal(const WakeSignal&) = delete;
  WakeSignal& operator=(const WakeSignal&) = delete;
  // Any thread; failures are ignored.
  void wake() noexcept;
  // The worker: forgets pending wakes.
  void drain() noexcept;
  int fd() const noexcept { return fd_.get(); }

 private:
  UniqueFd fd_;
};

// The overlay windows of one display.
class OverlaySet {
 public:
  // Connects to `display` (empty: DISPLAY); a display that cannot be reached is tried again at
  // the next show.
  explicit OverlaySet(std::string display);
  // Destroys every window it still has and closes the connection before returning.
  ~OverlaySet();
  OverlaySet(const OverlaySet&) = delete;
  OverlaySet& operator=(const OverlaySet&) = delete;

  // With windows already up: nothing. Otherwise one window per RandR monitor of at least one
  // pixel each way, covering it whole, raised and painted; logs INFO "blackout overlays
  // created" with `count`. Per window, the capture exclusion's failure is logged (WARN); a
  // window that cannot be made is logged (WARN "CreateWindowExW failed for blackout overlay")
  // and its monitor stays visible.
  void show();
  // Destroys every window (failures ignored) and logs INFO "blackout overlays destroyed", also
  // when there was none.
  void hide();
  // Handles the events waiting on the connection (repaints exposed windows). Never blocks.
  void pump();
  // The connection's descriptor to wait on; -1 while not connected.
  int connection_fd() const;
  std::size_t size() const;

  // Destroys every window without a log line (the worker's way out).
  void destroy_all() noexcept;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The body of "gf-blackout-worker": sends its thread id on `reply` (a failed send is ignored),
// then, turn after turn: handles its windows' events, takes one command (Show or Hide) or
// waits for the connection or the wake signal (which the sender of every command raises): up
// to kBlackoutCommandWait while windows are up, without a limit while none is. When
// the queue has no sender left it destroys its windows, logs DEBUG "blackout worker exiting"
// and returns.
void run_blackout_worker(const std::string& display, BlackoutReceiver commands, std::promise<std::uint32_t> reply,
                         WakeSignal& wake);

}  // namespace brimvale::capture_agent::blackout
