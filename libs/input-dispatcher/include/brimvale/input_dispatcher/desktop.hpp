#pragma once
// What the dispatcher's injection needs of the desktop it runs on: the injection call, the
// pointer placement, the class of the window that has the focus, the keyboard map's key for a
// character, and the monitors. On this platform it is an X display (XTest through libs/input's
// injector); without a display, an absent desktop that injects nothing and keeps nothing. Tests
// use a recording desktop that keeps everything it is given.
//
// A desktop is used by the daemon's one thread; RecordingDesktop's accessors may be called
// from any thread.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "brimvale/input/injector.hpp"
#include "brimvale/input/input_records.hpp"

namespace brimvale::input_dispatcher {

using input::InputRecord;
using input::ScreenRect;
using input::SendResult;

// A virtual key and the modifiers it needs, as the keyboard map gives it for a character: the
// low byte the key, the high byte 0x01 Shift, 0x02 Control, 0x04 Alt.
using VkScan = std::uint16_t;

class InjectionDesktop {
 public:
  virtual ~InjectionDesktop() = default;
  // Injects the records in order, as one uninterrupted sequence. Never throws.
  virtual SendResult send(std::span<const InputRecord> records) = 0;
  // Puts the pointer on pixel (x, y) of the virtual desktop; false when that failed.
  virtual bool set_cursor_pos(std::int32_t x, std::int32_t y) = 0;
  // What place_with_hover did: whether the first placement succeeded, and how many records
  // the hover move injected.
  struct HoverResult {
    bool placed = false;
    std::size_t jiggle_sent = 0;
  };
  // The pointer onto (x, y), a relative move of one unit down (so the window under it sees
  // the pointer hover), and onto (x, y) again, as one sequence. By default the three calls
  // above; a desktop may do it in one injection.
  virtual HoverResult place_with_hover(std::int32_t x, std::int32_t y);
  // The window class of the window that has the focus; none when there is none.
  virtual std::optional<std::string> foreground_class() = 0;
  // The key (with its modifiers) that types `ch` on the current keyboard map; none when the
  // map has none.
  virtual std::optional<VkScan> vk_key_scan(char32_t ch) = 0;
  // The area of the monitor whose id equals `id` up to ASCII letter case, or of the primary
  // monitor without an id; none when no monitor matches (or none can be read).
  virtual std::optional<ScreenRect> monitor_rect(const std::optional<std::string>& id) = 0;
  // Reads the monitors again now, for a desktop that keeps them between lookups.
  virtual void reread_monitors() {}
};

// The X display `display` (as DISPLAY names it): records through XTest, a wheel record being
// at least one click of the wheel buttons and one per 120 units; the pointer warped by XTest;
// the focus top-level's WM_CLASS class; the keyboard map's keycode and shift level for a
// character; the RandR monitors (the whole screen when it has none), kept between lookups and
// read again when the server announces a change of its outputs or on reread_monitors (a
// monitor defined by a client is not announced). Throws brimvale::Error
// when the display cannot be opened or has no XTest.
std::unique_ptr<InjectionDesktop> open_x_desktop(const std::string& display);

// The error an absent desktop reports for every injection: ERROR_INVALID_HANDLE, as the system's
// injection reports on a desktop it cannot reach.
inline constexpr std::uint32_t kNoDesktopError = 6;

// The desktop of a session that has none to inject into (no display): every injection reports
// 0 sent with kNoDesktopError, the pointer is never placed, there is no focus, keyboard map or
// monitor, and nothing it is given is kept.
std::unique_ptr<InjectionDesktop> make_absent_desktop();

// The absolute position (0 to 65535 over `extent` pixels) that libs/input's injector places
// on pixel `offset` (clamped into the extent), for extents up to 65536 pixels. Pure.
std::int32_t absolute_for_pixel(std::int32_t offset, std::int32_t extent);

// A desktop that keeps every batch and pointer placement; its foreground, keyboard map and
// monitors are what the test sets.
class RecordingDesktop final : public InjectionDesktop {
 public:
  struct Monitor {
    std::string id;
    ScreenRect rect;
    bool primary = false;
  };

  SendResult send(std::span<const InputRecord> records) override;
  bool set_cursor_pos(std::int32_t x, std::int32_t y) override;
  std::optional<std::string> foreground_class() override;
  std::optional<VkScan> vk_key_scan(char32_t ch) override;
  std::optional<ScreenRect> monitor_rect(const std::optional<std::string>& id) override;

  void set_foreground_class(std::optional<std::string> window_class);
  void set_key(char32_t ch, VkScan scan);
  void set_monitors(std::vector<Monitor> monitors);

  // What happened, in order: a batch of records, or a pointer placement.
  struct Step {
    std::vector<InputRecord> records;
    std::optional<std::pair<std::int32_t, std::int32_t>> cursor;
    bool operator==(const Step&) const = default;
  };
  std::vector<Step> steps() const;

 private:
  mutable std::mutex mutex_;
  std::vector<Step> steps_;
  std::optional<std::string> foreground_;
  std::map<char32_t, VkScan> keys_;
  std::vector<Monitor> monitors_;
};

}  // namespace brimvale::input_dispatcher
