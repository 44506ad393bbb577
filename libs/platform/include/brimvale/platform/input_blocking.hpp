#pragma once
// The stand-in for the low-level hooks that keep the local keyboard and mouse from reaching the
// desktop while a viewer asked for it. On X every physical input device is disabled through
// XInput2, while the XTest devices, which carry the input the host injects, stay enabled: only
// injected input passes. The server keeps a disabled device disabled until it is enabled again,
// also when this process ends, so whoever blocks must unblock on every orderly exit.
//
// A blocker is used by one caller at a time (the host-control actions hold their own lock).

#include <memory>
#include <string>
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
  // brimvale::Error when a device cannot be restored (the others are still restored).
  virtual void unblock() = 0;
};

// The blocker of an X display (empty: DISPLAY), opening its own connection for each call.
// Throws nothing when made; block() fails when the display or XInput 2 is missing.
std::unique_ptr<InputDeviceBlocker> make_x_input_blocker(std::string display);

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
