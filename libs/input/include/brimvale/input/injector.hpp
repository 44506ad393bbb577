#pragma once
// The platform's injection call and screen metrics, as the input sink sees them: records in,
// a count of records accepted out. On this platform the injection goes through XTest on an
// X display; without a display it goes into a recording sink. Both read the monitors from
// the capture side's DisplayLayoutCell.
//
// An injector is used by one thread at a time (the input thread that owns its sink);
// RecordingInjector's accessors may be called from any thread.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "brimvale/input/display_layout.hpp"
#include "brimvale/input/input_records.hpp"

namespace brimvale::input {

// What the injection call did: `sent` of the records were injected, in order; when that is
// fewer than given, `last_error` says why (the platform's code).
struct SendResult {
  std::size_t sent = 0;
  std::uint32_t last_error = 0;
};

// The screen sizes the injection maps absolute positions onto.
struct ScreenMetrics {
  ScreenRect primary;
  ScreenRect virtual_desktop;
};

class InputInjector {
 public:
  // `layout` may be nullptr: the injector's own screen is then the only monitor.
  explicit InputInjector(std::shared_ptr<const DisplayLayoutCell> layout) : layout_(std::move(layout)) {}
  virtual ~InputInjector() = default;
  InputInjector(const InputInjector&) = delete;
  InputInjector& operator=(const InputInjector&) = delete;

  // Injects the records in order, all of one event together. Never throws for a refused
  // record: the result tells how many went in.
  virtual SendResult send(std::span<const InputRecord> records) = 0;
  // Moves the calling thread onto the desktop that receives input now; false when it
  // could not.
  virtual bool attach_input_desktop() = 0;

  // The primary monitor and the virtual desktop: from the layout when it holds monitors,
  // else the injector's own screen for both.
  ScreenMetrics metrics() const;
  // The area of the monitor with this id (ASCII letter case ignored), or of the primary
  // monitor when `id` is absent; none when no monitor matches.
  std::optional<ScreenRect> monitor_area(const std::optional<std::string>& id) const;

 protected:
  // The whole screen of the platform (all zero when there is none).
  virtual ScreenRect own_screen() const = 0;

 private:
  std::shared_ptr<const DisplayLayoutCell> layout_;
};

// XTest on the X display `display_name` (as DISPLAY names it). Absolute positions are
// placed on the primary monitor or, with the virtual-desktop flag, on the virtual desktop;
// wheel records become clicks of the wheel buttons, one per notch (partial notches add up
// across events); Unicode records type their character, through a keycode that has no
// symbols of its own when the keyboard map lacks it (restored when the injector goes).
// Throws brimvale::Error when the display cannot be opened or has no XTest extension.
std::unique_ptr<InputInjector> open_xtest_injector(const std::string& display_name,
                                                   std::shared_ptr<const DisplayLayoutCell> layout);

// Where no display is set: keeps every batch it is given.
class RecordingInjector final : public InputInjector {
 public:
  // `screen` stands for the platform's whole screen when the layout holds no monitor.
  explicit RecordingInjector(std::shared_ptr<const DisplayLayoutCell> layout = nullptr, ScreenRect screen = {})
      : InputInjector(std::move(layout)), screen_(screen) {}

  SendResult send(std::span<const InputRecord> records) override;
  bool attach_input_desktop() override;

  // Every batch accepted so far (a partly accepted batch holds the accepted records).
  std::vector<std::vector<InputRecord>> batches() const;
  // How many times the input desktop was attached.
  std::size_t attachments() const;
  // The next send accepts only the first `accepted` records and reports `last_error`, as
  // the platform's call does when input is refused (by a secure desktop, for one).
  void refuse_next_send(std::size_t accepted, std::uint32_t last_error);

 protected:
  ScreenRect own_screen() const override { return screen_; }

 private:
  ScreenRect screen_;
  mutable std::mutex mutex_;
  std::vector<std::vector<InputRecord>> batches_;
  std::size_t attachments_ = 0;
  std::optional<std::pair<std::size_t, std::uint32_t>> refusal_;
};

}  // namespace brimvale::input
