#pragma once
// The JSON tables of input_event.hpp. Only proto sources, the peer codecs and tests that
// check the tables include this; everyone else uses the entry points of input_event.hpp.

#include "brimvale/base/json/codec.hpp"
#include "brimvale/base/json/wire_types.hpp"
#include "brimvale/proto/input_event.hpp"
#include "brimvale/proto/tables/file_op.hpp"
#include "brimvale/proto/tables/host_control.hpp"

namespace brimvale::json {

template <>
struct StringEnum<proto::KeyCode> {
  static constexpr std::array<std::string_view, 85> names{
      "KeyA",        "KeyB",         "KeyC",        "KeyD",         "KeyE",      "KeyF",     "KeyG",
      "KeyH",        "KeyI",         "KeyJ",        "KeyK",         "KeyL",      "KeyM",     "KeyN",
      "KeyO",        "KeyP",         "KeyQ",        "KeyR",         "KeyS",      "KeyT",     "KeyU",
      "KeyV",        "KeyW",         "KeyX",        "KeyY",         "KeyZ",      "Digit0",   "Digit1",
      "Digit2",      "Digit3",       "Digit4",      "Digit5",       "Digit6",    "Digit7",   "Digit8",
      "Digit9",      "Space",        "Enter",       "Tab",          "Backspace", "Escape",   "ArrowUp",
      "ArrowDown",   "ArrowLeft",    "ArrowRight",  "Home",         "End",       "PageUp",   "PageDown",
      "Delete",      "Insert",       "ShiftLeft",   "ShiftRight",   "ControlLeft", "ControlRight", "AltLeft",
      "AltRight",    "MetaLeft",     "MetaRight",   "CapsLock",     "F1",        "F2",       "F3",
      "F4",          "F5",           "F6",          "F7",           "F8",        "F9",       "F10",
      "F11",         "F12",          "Minus",       "Equal",        "BracketLeft", "BracketRight", "Semicolon",
      "Quote",       "Backquote",    "Backslash",   "Slash",        "Comma",     "Period",   "PrintScreen",
      "Unknown"};
  static constexpr int catch_all = 84;
};

template <>
struct StringEnum<proto::PointerButton> {
  static constexpr std::array<std::string_view, 6> names{"left", "right", "middle", "back", "forward", "unknown"};
  static constexpr int catch_all = 5;
};

template <>
struct Record<proto::KeyModifiers> {
  static constexpr std::string_view name = "KeyModifiers";
  static constexpr auto fields =
      std::tuple{field("shift", &proto::KeyModifiers::shift), field("ctrl", &proto::KeyModifiers::ctrl),
                 field("alt", &proto::KeyModifiers::alt), field("meta", &proto::KeyModifiers::meta)};
};

template <>
struct Record<proto::input_event::MouseMove> {
  static constexpr std::string_view name = "MouseMove";
  static constexpr auto fields =
      std::tuple{field("x", &proto::input_event::MouseMove::x), field("y", &proto::input_event::MouseMove::y)};
};
template <>
struct Record<proto::input_event::MouseButton> {
  static constexpr std::string_view name = "MouseButton";
  static constexpr auto fields = std::tuple{
      field("button", &proto::input_event::MouseButton::button),
      field("pressed", &proto::input_event::MouseButton::pressed), field("x", &proto::input_event::MouseButton::x),
      field("y", &proto::input_event::MouseButton::y)};
};
template <>
struct Record<proto::input_event::MouseScroll> {
  static constexpr std::string_view name = "MouseScroll";
  static constexpr auto fields = std::tuple{
      field("dx", &proto::input_event::MouseScroll::dx), field("dy", &proto::input_event::MouseScroll::dy),
      field("x", &proto::input_event::MouseScroll::x), field("y", &proto::input_event::MouseScroll::y)};
};
template <>
struct Record<proto::input_event::Key> {
  static constexpr std::string_view name = "Key";
  static constexpr auto fields =
      std::tuple{field("key", &proto::input_event::Key::key), field("pressed", &proto::input_event::Key::pressed),
                 field("mods", &proto::input_event::Key::mods), field("repeat", &proto::input_event::Key::repeat)};
};
template <>
struct Record<proto::input_event::ClipboardText> {
  static constexpr std::string_view name = "ClipboardText";
  static constexpr auto fields = std::tuple{field("text", &proto::input_event::ClipboardText::text)};
};
template <>
struct Record<proto::input_event::TypeChar> {
  static constexpr std::string_view name = "TypeChar";
  static constexpr auto fields = std::tuple{field("text", &proto::input_event::TypeChar::text)};
};
template <>
struct Record<proto::input_event::HostControl> {
  static constexpr std::string_view name = "HostControl";
  static constexpr auto fields = std::tuple{field("cmd", &proto::input_event::HostControl::cmd)};
};
template <>
struct Record<proto::input_event::FileOp> {
  static constexpr std::string_view name = "FileOp";
  static constexpr auto fields = std::tuple{field("req", &proto::input_event::FileOp::req)};
};
template <>
struct Record<proto::input_event::SetClipboardFiles> {
  static constexpr std::string_view name = "SetClipboardFiles";
  static constexpr auto fields = std::tuple{field("paths", &proto::input_event::SetClipboardFiles::paths)};
};
template <>
struct Record<proto::input_event::ClipboardImage> {
  static constexpr std::string_view name = "ClipboardImage";
  static constexpr auto fields =
      std::tuple{field("png", &proto::input_event::ClipboardImage::png).with<Base64Strict>()};
};

template <>
struct Enum<proto::InputEvent> {
  static constexpr std::string_view name = "InputEvent";
  static constexpr TagStyle style = TagStyle::Internal;
  static constexpr std::string_view tag_key = "kind";
  static constexpr std::array<std::string_view, 12> names{
      "MouseMove",  "MouseButton", "MouseScroll",       "Key",            "ClipboardText", "TypeChar",
      "SwapMarker", "HostControl", "FileOp",            "SetClipboardFiles", "ClipboardImage", "Unknown"};
  static constexpr int catch_all = 11;
};

}  // namespace brimvale::json
