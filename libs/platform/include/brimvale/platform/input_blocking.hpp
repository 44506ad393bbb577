#pragma once
// The stand-in for the low-level hooks that keep the local keyboard and mouse from reaching the
// desktop while a viewer asked for it. On X every physical input device is disabled through
// XInput2, while the XTest devices, which carry the input the host injects, stay enabled: only
// injected input passes. The server keeps a disabled device disabled until it is enabled again,
// also when this process ends. As on Windows, where the block ends with the thread that made it,
// the block must not outlive its process however that ends (kill -9 included): the blocker
// starts a watch process beside it (run_input_restore_watch), which enables the devices again
// when the blocking process ends without having unblocked.
//
// A blocker is used by one caller at a time (the host-control actions hold their own lock).

#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brimvale::platform {

class InputDeviceBlocker {
 public:
  virtual ~InputDeviceBlocker() = default;
  // Disables every physical input device, remembering each one's earlier state; a device that
  // was already disabled stays so. Throws brimvale::Error when the devices cannot be listed or
  // one cannot be disabled; the devices disabled up to then are enabled again first, so a
  // failed block leaves nothing blocked.
  virtual void block() = 0;
  // Puts each device disabled by block() back to its earlier state and forgets it. Throws
  // brimvale::Error when a device cannot be restored (the others are still restored), or is
  // not enabled afterwards: success means local input is back.
  virtual void unblock() = 0;
};

// The first argument of a program run as the restore watch (see run_input_restore_watch).
inline constexpr std::string_view kInputRestoreWatchArg = "--restore-input-devices-when-orphaned";

// The blocker of an X display (empty: none, so block() fails), opening its own connection for each call.
// Throws nothing when made; block() fails when the display or XInput 2 is missing. With a
// `watch_program` (a program whose main hands kInputRestoreWatchArg to
// run_input_restore_watch, e.g. "/proc/self/exe" of such a program), block() also starts the
// restore watch and fails, leaving nothing blocked, when it cannot; unblock() releases it.
std::unique_ptr<InputDeviceBlocker> make_x_input_blocker(std::string display,
                                                         std::filesystem::path watch_program = {});

// The restore watch, run as a process of its own in a session of its own (no signal meant for
// the blocker's group reaches it), ignoring the signals a stop sends (SIGTERM, SIGINT, SIGHUP,
// SIGQUIT, SIGPIPE): only the final kill ends it early. `args`: kInputRestoreWatchArg, the display, then the ids of
// the devices the blocker disabled. It reads its standard input, the blocker's end of a pipe:
// a release byte means the blocker unblocked (nothing to do); the end of the input without it
// means the blocker ended first, and the devices are enabled again. Returns the exit status:
// 0, or 1 when a device could not be enabled (said on standard error), 2 for wrong arguments.
int run_input_restore_watch(std::span<const std::string> args);

// One input device as the X server reports it. For tests and diagnostics.
struct XInputDeviceState {
  int id = 0;
  std::string name;
  bool xtest = false;    // an XTest device (carries injected input)
  bool enabled = false;  // as the server reports it
};
// The slave and floating devices of an X display. Throws brimvale::Error when the display or
// XInput 2 is missing.
std::vector<XInputDeviceState> x_input_devices(const std::string& display);

// A blocker that only records: blocked() reads its state, and fail_next_block() makes the
// next block() throw. For tests of the actions built on it. Any thread.
class RecordingInputBlocker final : public InputDeviceBlocker {
 public:
  void block() override;
  void unblock() override;
  bool blocked() const;
  int block_calls() const;
  void fail_next_block();

 private:
  struct State;
  std::shared_ptr<State> state_ = make_state();
  static std::shared_ptr<State> make_state();
};

}  // namespace brimvale::platform
