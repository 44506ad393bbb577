#pragma once
// The one key table of the system: the viewer's physical key to a Windows virtual-key code
// and a flag. The capture agent injects with it and the service's input dispatcher client
// sends the same codes and flags. Pure; any thread.

#include <cstdint>

#include "brimvale/proto/input_event.hpp"

namespace brimvale::input {

// How a key's events are sent.
enum class KeyFlag : std::uint8_t {
  Plain = 0,
  Extended = 1,  // its events carry the extended-key flag
  NoKey = 2,     // nothing is injected
};

struct VirtualKey {
  std::uint16_t vk = 0;
  KeyFlag flag = KeyFlag::NoKey;
  bool operator==(const VirtualKey&) const = default;
};

// The virtual-key code and flag of `key`. Left and right Shift, Control and Alt have their
// own codes (never the generic ones); Unknown, or a value outside the enumeration, is NoKey.
VirtualKey key_to_vk(proto::KeyCode key) noexcept;

}  // namespace brimvale::input
