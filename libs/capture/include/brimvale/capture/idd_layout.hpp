#pragma once
// The byte layout of the indirect-display shared section, shared by its reader and the
// test producer. All integers little-endian.
//
//   0  u32 magic "GFID"      4  u32 version        8  u32 width      12 u32 height
//   16 u32 stride (bytes)    20 u32 pixel format   24 u32 producer process id   28 4 bytes unused
//   32 u64 frame sequence (0: nothing published; each new frame a new non-zero value)
//   40 24 bytes unused       64 pixels, height rows of stride bytes

#include <cstddef>
#include <cstdint>

namespace brimvale::capture {

inline constexpr std::uint32_t kIddMagic = 0x44494647;  // "GFID" read little-endian
inline constexpr std::uint32_t kIddVersion = 2;
inline constexpr std::uint32_t kIddFormatBgra = 1;

inline constexpr std::size_t kIddHeaderBytes = 64;
inline constexpr std::size_t kIddPixelCapacityBytes = 33'177'600;  // 3840 * 2160 * 4
inline constexpr std::size_t kIddViewBytes = kIddHeaderBytes + kIddPixelCapacityBytes;

inline constexpr std::size_t kIddMagicOffset = 0;
inline constexpr std::size_t kIddVersionOffset = 4;
inline constexpr std::size_t kIddWidthOffset = 8;
inline constexpr std::size_t kIddHeightOffset = 12;
inline constexpr std::size_t kIddStrideOffset = 16;
inline constexpr std::size_t kIddFormatOffset = 20;
inline constexpr std::size_t kIddProducerPidOffset = 24;
inline constexpr std::size_t kIddSequenceOffset = 32;

}  // namespace brimvale::capture
