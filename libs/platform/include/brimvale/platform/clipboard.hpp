#pragma once
// A session's clipboard: the CLIPBOARD selection of its X display, through Xlib and XFixes.
//
// Three formats stand for the ones the host exchanges: text as UTF8_STRING, an image as
// image/png, a file list as text/uri-list. Setting one takes the selection from an owner
// thread with its own connection and a hidden window; that thread serves TARGETS and the
// format (in INCR pieces when large) until another program takes the selection or the
// Clipboard goes. So, unlike a clipboard call that opens and closes the clipboard, the owner
// outlives a set: that is how an X selection is kept, not a leaked guard.
//
// The change counter counts the owner changes XFixes reports (a set by anyone, the owner
// window or client going), standing for a clipboard sequence number. While it stands still
// a read may be answered from the last successful read of that format; a failed read forgets
// it, so the next read asks the owner again.
//
// Every call may come from any thread; reads and sets are serialised inside. Every call
// fails (brimvale::Error with the X or system text) when the session has no display or the
// display cannot be opened; a read without progress for kClipboardReadStallTimeout fails.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "brimvale/base/bytes.hpp"
#include "brimvale/platform/png_image.hpp"

namespace brimvale::platform {

enum class ClipboardFormat : std::uint8_t {
  Text,     // UTF8_STRING
  Png,      // image/png
  UriList,  // text/uri-list
};

// The target name of a format ("UTF8_STRING", "image/png", "text/uri-list").
const char* clipboard_target_name(ClipboardFormat format) noexcept;

// Which owner changes a read takes into account.
enum class ClipboardFreshness : std::uint8_t {
  // Every change the server made before the call (one round trip to the server per call).
  AsOfTheCall,
  // The changes whose events have come in, and our own sets: no round trip when nothing
  // changed, so a poller that reads again later sees a change at most one poll late.
  AsReceived,
};

// How long a read waits for the owner's next step before it gives up.
inline constexpr std::chrono::milliseconds kClipboardReadStallTimeout{2000};
// How long a set waits for the owner thread to hold the selection.
inline constexpr std::chrono::milliseconds kClipboardSetTimeout{2000};

class Clipboard {
 public:
  // The CLIPBOARD of `display` (as DISPLAY names it); none: the session has no display. Nothing
  // is opened yet: the reading connection opens on the first call (again after a failed
  // open), the owner thread on the first set.
  explicit Clipboard(std::optional<std::string> display,
                     ClipboardFreshness freshness = ClipboardFreshness::AsOfTheCall);
  // Stops the owner thread; the selection it held goes with its connection.
  ~Clipboard();
  Clipboard(const Clipboard&) = delete;
  Clipboard& operator=(const Clipboard&) = delete;

  // Takes the selection and serves `bytes` as `format`. Returns once the server names the
  // owner thread's window as owner; throws Error when it cannot (no display, X error, no
  // answer within kClipboardSetTimeout).
  void set(ClipboardFormat format, Bytes bytes);
  // The image encoded as PNG, then set. Errors of encode_rgba_png pass through.
  void set_image(std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> rgba);

  // What the owner gives for `format`: none when nobody owns the selection or the owner does
  // not offer the format (or refuses it). Throws Error when the owner does not progress for
  // kClipboardReadStallTimeout, the transfer breaks, or there is no display.
  std::optional<Bytes> read(ClipboardFormat format);
  // The image/png offer decoded to RGBA (grey pictures made colour): none when there is
  // none. Throws Error as read() does, or the decoder's error.
  std::optional<RgbaImage> read_image();

  // The targets the owner offers (X atoms, TARGETS itself among them), in its order; empty
  // when nobody owns the selection. Not answered from earlier reads. Throws as read() does.
  std::vector<std::uint32_t> offered_targets();
  // The X atom of a format's target. Throws Error when there is no display.
  std::uint32_t target_atom(ClipboardFormat format);

  // The owner changes seen since the reading connection opened. Throws Error as read() does.
  std::uint64_t change_count();

 private:
  struct Reader;
  struct Owner;
  std::optional<std::string> display_;
  std::unique_ptr<Reader> reader_;
  std::unique_ptr<Owner> owner_;
};

}  // namespace brimvale::platform
