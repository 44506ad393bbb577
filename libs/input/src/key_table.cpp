#include "brimvale/input/key_table.hpp"

#include <array>
#include <cstddef>

namespace brimvale::input {

namespace {

using ViewerKey = proto::KeyCode;

constexpr std::size_t kKeyCodeCount = static_cast<std::size_t>(ViewerKey::Unknown) + 1;

constexpr VirtualKey plain(std::uint16_t vk) { return {vk, KeyFlag::Plain}; }
constexpr VirtualKey extended(std::uint16_t vk) { return {vk, KeyFlag::Extended}; }

constexpr std::array<VirtualKey, kKeyCodeCount> make_key_table() {
  std::array<VirtualKey, kKeyCodeCount> table{};
  auto set = [&table](ViewerKey key, VirtualKey value) { table[static_cast<std::size_t>(key)] = value; };
  for (std::uint16_t i = 0; i < 26; ++i) {
    set(static_cast<ViewerKey>(static_cast<std::size_t>(ViewerKey::KeyA) + i), plain(0x41 + i));
  }
  for (std::uint16_t i = 0; i < 10; ++i) {
    set(static_cast<ViewerKey>(static_cast<std::size_t>(ViewerKey::Digit0) + i), plain(0x30 + i));
  }
  for (std::uint16_t i = 0; i < 12; ++i) {
    set(static_cast<ViewerKey>(static_cast<std::size_t>(ViewerKey::F1) + i), plain(0x70 + i));
  }
  set(ViewerKey::Space, plain(0x20));
  set(ViewerKey::Enter, plain(0x0D));
  set(ViewerKey::Tab, plain(0x09));
  set(ViewerKey::Backspace, plain(0x08));
  set(ViewerKey::Escape, plain(0x1B));
  set(ViewerKey::ArrowUp, extended(0x26));
  set(ViewerKey::ArrowDown, extended(0x28));
  set(ViewerKey::ArrowLeft, extended(0x25));
  set(ViewerKey::ArrowRight, extended(0x27));
  set(ViewerKey::Home, extended(0x24));
  set(ViewerKey::End, extended(0x23));
  set(ViewerKey::PageUp, extended(0x21));
  set(ViewerKey::PageDown, extended(0x22));
  set(ViewerKey::Delete, extended(0x2E));
  set(ViewerKey::Insert, extended(0x2D));
  // Only the right-hand Shift is an extended key; both Windows keys are.
  set(ViewerKey::ShiftLeft, plain(0xA0));
  set(ViewerKey::ShiftRight, extended(0xA1));
  set(ViewerKey::ControlLeft, plain(0xA2));
  set(ViewerKey::ControlRight, extended(0xA3));
  set(ViewerKey::AltLeft, plain(0xA4));
  set(ViewerKey::AltRight, extended(0xA5));
  set(ViewerKey::MetaLeft, extended(0x5B));
  set(ViewerKey::MetaRight, extended(0x5C));
  set(ViewerKey::CapsLock, plain(0x14));
  set(ViewerKey::Minus, plain(0xBD));
  set(ViewerKey::Equal, plain(0xBB));
  set(ViewerKey::BracketLeft, plain(0xDB));
  set(ViewerKey::BracketRight, plain(0xDD));
  set(ViewerKey::Semicolon, plain(0xBA));
  set(ViewerKey::Quote, plain(0xDE));
  set(ViewerKey::Backquote, plain(0xC0));
  set(ViewerKey::Backslash, plain(0xDC));
  set(ViewerKey::Slash, plain(0xBF));
  set(ViewerKey::Comma, plain(0xBC));
  set(ViewerKey::Period, plain(0xBE));
  set(ViewerKey::PrintScreen, plain(0x2C));
  set(ViewerKey::Unknown, VirtualKey{0x00, KeyFlag::NoKey});
  return table;
}

constexpr std::array<VirtualKey, kKeyCodeCount> kKeyTable = make_key_table();

// Every row but Unknown's is filled.
constexpr bool key_table_complete() {
  for (std::size_t i = 0; i + 1 < kKeyCodeCount; ++i) {
    if (kKeyTable[i].vk == 0 || kKeyTable[i].flag == KeyFlag::NoKey) return false;
  }
  return true;
}
static_assert(kKeyCodeCount == 85);
static_assert(key_table_complete());

}  // namespace

VirtualKey key_to_vk(proto::KeyCode key) noexcept {
  const auto index = static_cast<std::size_t>(key);
  if (index >= kKeyTable.size()) return VirtualKey{0x00, KeyFlag::NoKey};
  return kKeyTable[index];
}

}  // namespace brimvale::input
