#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "brimvale/base/bytes.hpp"
#include "brimvale/testing/temp_dir.hpp"
#include "main/clipboard_routines.hpp"

namespace brimvale::capture_agent {
namespace {

namespace fs = std::filesystem;

TEST(ClipboardHash, MatchesSipHashOneThreeWithAZeroKeyOverCountAndBytes) {
  // Reference values: SipHash-1-3, all-zero key, over the 8-byte little-endian count then the bytes.
  Bytes sixteen(16);
  for (std::size_t i = 0; i < sixteen.size(); ++i) sixteen[i] = static_cast<std::uint8_t>(i + 1);
  Bytes long_run;
  for (int r = 0; r < 4; ++r) {
    for (int i = 0; i < 256; ++i) long_run.push_back(static_cast<std::uint8_t>(i));
  }
  EXPECT_EQ(hash_clipboard_bytes({}), 0xbd60acb658c79e45ull);
  EXPECT_EQ(hash_clipboard_bytes(sixteen), 0x9c652901baefe1f2ull);
  EXPECT_EQ(hash_clipboard_bytes(long_run), 0x20f477026c51eba7ull);
}

TEST(ClipboardHash, OnlyTheBytesCount) {
  // A 4 by 4 and a 2 by 8 picture with the same pixels hash alike; one changed byte does not.
  Bytes pixels(4 * 4 * 4, 0x11);
  EXPECT_EQ(hash_clipboard_bytes(pixels), hash_clipboard_bytes(Bytes(2 * 8 * 4, 0x11)));
  pixels[63] = 0x12;
  EXPECT_NE(hash_clipboard_bytes(pixels), hash_clipboard_bytes(Bytes(64, 0x11)));
}

TEST(ClipboardFileEntries, ReadableFilesOnlyUnderTheirOwnNames) {
  brimvale::testing::TempDir dir("bv-agent-clip");
  const auto file = dir.path() / "report.txt";
  std::ofstream(file) << "12345";
  fs::create_directory(dir.path() / "folder");
  fs::create_symlink(file, dir.path() / "link.txt");
  fs::create_symlink(dir.path() / "nowhere", dir.path() / "dangling");
  fs::create_directory_symlink(dir.path() / "folder", dir.path() / "folder-link");

  const std::vector<std::string> paths = {
      (dir.path() / "folder").string(), (dir.path() / "missing").string(), file.string(),
      (dir.path() / "link.txt").string(), (dir.path() / "dangling").string(), (dir.path() / "folder-link").string(),
  };
  const auto entries = collect_clipboard_file_entries(paths);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0], (proto::ClipboardFileEntry{"report.txt", file.string(), 5}));
  EXPECT_EQ(entries[1], (proto::ClipboardFileEntry{"link.txt", (dir.path() / "link.txt").string(), 5}));
  EXPECT_TRUE(collect_clipboard_file_entries({(dir.path() / "folder").string()}).empty());
}

TEST(ClipboardTempRoot, ProfileElseTemporaryFolder) {
  EXPECT_EQ(clipboard_temp_root(platform::Environment{{"USERPROFILE", "/home/u"}}),
            fs::path("/home/u/AppData/Local/Temp/glimmerframe-clipboard"));
  EXPECT_EQ(clipboard_temp_root(platform::Environment{{"USERPROFILE", ""}}),
            fs::path("AppData/Local/Temp/glimmerframe-clipboard"));
  EXPECT_EQ(clipboard_temp_root(platform::Environment{}), fs::temp_directory_path() / "glimmerframe-clipboard");
}

TEST(ClipboardErrors, ContextsLeadTheText) {
  const std::runtime_error cause("bad");
  EXPECT_STREQ(clipboard_error_context(ClipboardFailure::SetText, cause).what(), "set_text: bad");
  EXPECT_STREQ(clipboard_error_context(ClipboardFailure::SetImage, cause).what(), "set_image: bad");
  EXPECT_STREQ(clipboard_error_context(ClipboardFailure::DecodePng, cause).what(), "decode clipboard png: bad");
}

}  // namespace
}  // namespace brimvale::capture_agent
