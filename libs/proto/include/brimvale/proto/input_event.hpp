#pragma once
// InputEvent: how a viewer drives the host (pointer, keys, typed text, clipboard, host
// control, the legacy file-operation request, the switch to the direct path). One event per
// sealed frame of the viewer's primary stream; the service re-encodes it only inside the
// agent command inject_input. JSON: {"kind":"MouseMove","x":0.5,"y":0.25}.
// Values own their texts and lists. Encoders and decoders are pure functions: any thread.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "brimvale/base/bytes.hpp"
#include "brimvale/proto/file_op.hpp"
#include "brimvale/proto/host_control.hpp"

namespace brimvale::proto {

// Physical keys by their W3C key-position names (US layout); every other text reads as
// Unknown.
enum class KeyCode : std::uint8_t {
  KeyA, KeyB, KeyC, KeyD, KeyE, KeyF, KeyG, KeyH, KeyI, KeyJ, KeyK, KeyL, KeyM,
  KeyN, KeyO, KeyP, KeyQ, KeyR, KeyS, KeyT, KeyU, KeyV, KeyW, KeyX, KeyY, KeyZ,
  Digit0, Digit1, Digit2, Digit3, Digit4, Digit5, Digit6, Digit7, Digit8, Digit9,
  Space, Enter, Tab, Backspace, Escape, ArrowUp, ArrowDown, ArrowLeft, ArrowRight,
  Home, End, PageUp, PageDown, Delete, Insert,
  ShiftLeft, ShiftRight, ControlLeft, ControlRight, AltLeft, AltRight, MetaLeft, MetaRight, CapsLock,
  F1, F2, F3, F4, F5, F6, F7, F8, F9, F10, F11, F12,
  Minus, Equal, BracketLeft, BracketRight, Semicolon, Quote, Backquote, Backslash, Slash, Comma, Period,
  PrintScreen,
  Unknown,
};

// Every text other than the five button names reads as Unknown ("unknown").
enum class PointerButton : std::uint8_t { Left, Right, Middle, Back, Forward, Unknown };

struct KeyModifiers {
  bool shift = false;
  bool ctrl = false;
  bool alt = false;
  bool meta = false;
  bool operator==(const KeyModifiers&) const = default;
};

namespace input_event {
// Positions run 0.0 to 1.0 across and down the active monitor.
struct MouseMove {
  float x = 0;
  float y = 0;
  bool operator==(const MouseMove&) const = default;
};
struct MouseButton {
  PointerButton button = PointerButton::Left;
  bool pressed = false;
  float x = 0;
  float y = 0;
  bool operator==(const MouseButton&) const = default;
};
// Positive dx scrolls right, positive dy scrolls down; 100 is one wheel notch.
struct MouseScroll {
  float dx = 0;
  float dy = 0;
  float x = 0;
  float y = 0;
  bool operator==(const MouseScroll&) const = default;
};
struct Key {
  KeyCode key = KeyCode::Unknown;
  bool pressed = false;
  KeyModifiers mods;
  bool repeat = false;
  bool operator==(const Key&) const = default;
};
struct ClipboardText {
  std::string text;
  bool operator==(const ClipboardText&) const = default;
};
// A whole text to type, not limited to one character.
struct TypeChar {
  std::string text;
  bool operator==(const TypeChar&) const = default;
};
// The viewer's input continues on the direct path from here on.
struct SwapMarker {
  bool operator==(const SwapMarker&) const = default;
};
struct HostControl {
  HostControlCmd cmd;
  bool operator==(const HostControl&) const = default;
};
// Legacy on this stream: decoded, never carried out.
struct FileOp {
  FileOpRequest req;
  bool operator==(const FileOp&) const = default;
};
struct SetClipboardFiles {
  std::vector<std::string> paths;
  bool operator==(const SetClipboardFiles&) const = default;
};
// PNG file bytes; base64 read by the strict canonical reader.
struct ClipboardImage {
  Bytes png;
  bool operator==(const ClipboardImage&) const = default;
};
// Catch-all: any "kind" this side does not know.
struct Unknown {
  bool operator==(const Unknown&) const = default;
};
}  // namespace input_event

struct InputEvent
    : std::variant<input_event::MouseMove, input_event::MouseButton, input_event::MouseScroll, input_event::Key,
                   input_event::ClipboardText, input_event::TypeChar, input_event::SwapMarker,
                   input_event::HostControl, input_event::FileOp, input_event::SetClipboardFiles,
                   input_event::ClipboardImage, input_event::Unknown> {
  using variant::variant;
};

// Decodes one event from a frame's plaintext (or one line of the smoke run); blanks may
// follow the JSON value. Throws json::JsonError; the caller adds its context.
InputEvent decode_input_event(std::string_view json);

}  // namespace brimvale::proto
