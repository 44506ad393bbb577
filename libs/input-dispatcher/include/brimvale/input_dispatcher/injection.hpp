#pragma once
// Carries out the dispatcher's commands on its desktop: keys, text, buttons, wheel and moves,
// and keeps the active monitor that normalised moves are mapped onto. One object per daemon,
// used by its one thread; the desktop must outlive it.

#include <optional>
#include <string>
#include <string_view>

#include "brimvale/input_dispatcher/command.hpp"
#include "brimvale/input_dispatcher/desktop.hpp"

namespace brimvale::input_dispatcher {

inline constexpr std::string_view kDaemonLogTarget = "brimvale_input_dispatcher_core::daemon";

// Foreground window classes whose text is typed as virtual keys.
inline constexpr std::string_view kConsoleWindowClasses[] = {"CASCADIA_HOSTING_WINDOW_CLASS", "PseudoConsoleWindow",
                                                             "ConsoleWindowClass"};

// Virtual keys the injection itself presses.
inline constexpr std::uint16_t kVkBack = 0x08;
inline constexpr std::uint16_t kVkTab = 0x09;
inline constexpr std::uint16_t kVkReturn = 0x0D;
inline constexpr std::uint16_t kVkShift = 0x10;
inline constexpr std::uint16_t kVkControl = 0x11;
inline constexpr std::uint16_t kVkMenu = 0x12;
inline constexpr std::uint16_t kVkEscape = 0x1B;

class Injection {
 public:
  // Looks up the primary monitor for the cache.
  explicit Injection(InjectionDesktop& desktop);

  // Carries out one command; failures are logged, never thrown (the command is answered
  // all the same). `Exit` does nothing here.
  void execute(const DaemonCommand& command);

  // The active monitor (for tests).
  const std::optional<std::string>& active_monitor_id() const noexcept { return monitor_id_; }

 private:
  void set_active_monitor(const std::optional<std::string>& id);
  void move_norm(float fx, float fy);
  void send_text(std::string_view text);

  InjectionDesktop& desktop_;
  std::optional<std::string> monitor_id_;
  std::optional<ScreenRect> cached_rect_;
};

}  // namespace brimvale::input_dispatcher
