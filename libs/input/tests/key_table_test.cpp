#include "brimvale/input/key_table.hpp"

#include <gtest/gtest.h>

#include <cstddef>

namespace brimvale::input {
namespace {

using proto::KeyCode;

KeyCode nth_key(KeyCode first, int offset) { return static_cast<KeyCode>(static_cast<int>(first) + offset); }

TEST(KeyTable, LettersDigitsAndFunctionKeysAreConsecutivePlainCodes) {
  for (int i = 0; i < 26; ++i) EXPECT_EQ(key_to_vk(nth_key(KeyCode::KeyA, i)), (VirtualKey{std::uint16_t(0x41 + i), KeyFlag::Plain})) << i;
  for (int i = 0; i < 10; ++i) EXPECT_EQ(key_to_vk(nth_key(KeyCode::Digit0, i)), (VirtualKey{std::uint16_t(0x30 + i), KeyFlag::Plain})) << i;
  for (int i = 0; i < 12; ++i) EXPECT_EQ(key_to_vk(nth_key(KeyCode::F1, i)), (VirtualKey{std::uint16_t(0x70 + i), KeyFlag::Plain})) << i;
  EXPECT_EQ(key_to_vk(KeyCode::KeyZ).vk, 0x5A);
  EXPECT_EQ(key_to_vk(KeyCode::F12).vk, 0x7B);
}

TEST(KeyTable, NamedKeysWithTheirExtendedFlags) {
  struct Row {
    KeyCode key;
    std::uint16_t vk;
    KeyFlag flag;
  };
  const Row rows[] = {
      {KeyCode::Space, 0x20, KeyFlag::Plain},       {KeyCode::Enter, 0x0D, KeyFlag::Plain},
      {KeyCode::Tab, 0x09, KeyFlag::Plain},         {KeyCode::Backspace, 0x08, KeyFlag::Plain},
      {KeyCode::Escape, 0x1B, KeyFlag::Plain},      {KeyCode::ArrowUp, 0x26, KeyFlag::Extended},
      {KeyCode::ArrowDown, 0x28, KeyFlag::Extended}, {KeyCode::ArrowLeft, 0x25, KeyFlag::Extended},
      {KeyCode::ArrowRight, 0x27, KeyFlag::Extended}, {KeyCode::Home, 0x24, KeyFlag::Extended},
      {KeyCode::End, 0x23, KeyFlag::Extended},      {KeyCode::PageUp, 0x21, KeyFlag::Extended},
      {KeyCode::PageDown, 0x22, KeyFlag::Extended}, {KeyCode::Delete, 0x2E, KeyFlag::Extended},
      {KeyCode::Insert, 0x2D, KeyFlag::Extended},   {KeyCode::ShiftLeft, 0xA0, KeyFlag::Plain},
      {KeyCode::ShiftRight, 0xA1, KeyFlag::Extended}, {KeyCode::ControlLeft, 0xA2, KeyFlag::Plain},
      {KeyCode::ControlRight, 0xA3, KeyFlag::Extended}, {KeyCode::AltLeft, 0xA4, KeyFlag::Plain},
      {KeyCode::AltRight, 0xA5, KeyFlag::Extended}, {KeyCode::MetaLeft, 0x5B, KeyFlag::Extended},
      {KeyCode::MetaRight, 0x5C, KeyFlag::Extended}, {KeyCode::CapsLock, 0x14, KeyFlag::Plain},
      {KeyCode::Minus, 0xBD, KeyFlag::Plain},       {KeyCode::Equal, 0xBB, KeyFlag::Plain},
      {KeyCode::BracketLeft, 0xDB, KeyFlag::Plain}, {KeyCode::BracketRight, 0xDD, KeyFlag::Plain},
      {KeyCode::Semicolon, 0xBA, KeyFlag::Plain},   {KeyCode::Quote, 0xDE, KeyFlag::Plain},
      {KeyCode::Backquote, 0xC0, KeyFlag::Plain},   {KeyCode::Backslash, 0xDC, KeyFlag::Plain},
      {KeyCode::Slash, 0xBF, KeyFlag::Plain},       {KeyCode::Comma, 0xBC, KeyFlag::Plain},
      {KeyCode::Period, 0xBE, KeyFlag::Plain},      {KeyCode::PrintScreen, 0x2C, KeyFlag::Plain},
      {KeyCode::Unknown, 0x00, KeyFlag::NoKey},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(key_to_vk(row.key), (VirtualKey{row.vk, row.flag})) << static_cast<int>(row.key);
  }
}

TEST(KeyTable, EveryKeyButUnknownHasItsOwnCodeAndNoGenericModifier) {
  std::vector<std::uint16_t> seen;
  for (int i = 0; i < static_cast<int>(KeyCode::Unknown); ++i) {
    const VirtualKey key = key_to_vk(static_cast<KeyCode>(i));
    EXPECT_NE(key.flag, KeyFlag::NoKey) << i;
    // The generic Shift, Control and Alt codes would lose which side was pressed.
    EXPECT_TRUE(key.vk != 0x10 && key.vk != 0x11 && key.vk != 0x12) << i;
    EXPECT_EQ(std::count(seen.begin(), seen.end(), key.vk), 0) << i;
    seen.push_back(key.vk);
  }
  EXPECT_EQ(key_to_vk(static_cast<KeyCode>(200)), (VirtualKey{0x00, KeyFlag::NoKey}));
}

}  // namespace
}  // namespace brimvale::input
