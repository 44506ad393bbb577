#pragma once
// The version resource of a program file: its FileVersion, four 16-bit numbers. Every program
// of the product carries it in an ELF note section ".note.brimvale.version" (owner
// "Brimvale", type 1, the four numbers little-endian), put there by the build.
//
// Plain blocking file reads; any thread.

#include <compare>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace brimvale::platform {

inline constexpr std::string_view kVersionNoteSection = ".note.brimvale.version";
inline constexpr std::string_view kVersionNoteOwner = "Brimvale";
inline constexpr std::uint32_t kVersionNoteType = 1;

// Major, minor, build, revision; compared number by number in that order.
struct FileVersion {
  std::uint16_t major = 0;
  std::uint16_t minor = 0;
  std::uint16_t build = 0;
  std::uint16_t revision = 0;
  auto operator<=>(const FileVersion&) const = default;
};

// "(0, 7, 7, 0)".
std::string file_version_text(const FileVersion& version);

// The file's version. Throws Error, in the words of the Windows version calls:
// "GetFileVersionInfoSizeW returned 0 for {path}; no version resource" when the file is
// missing, is no ELF file or has no version note; "GetFileVersionInfoW" caused by the system
// error when it cannot be read; "VerQueryValueW didn't yield VS_FIXEDFILEINFO" when its note
// is malformed.
FileVersion read_file_version(const std::filesystem::path& path);

}  // namespace brimvale::platform
