// The file version of a program: read from the note every program of the build carries, and
// the failures of files without one, in the Windows calls' words.

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "brimvale/base/error.hpp"
#include "brimvale/platform/file_version.hpp"
#include "brimvale/testing/temp_dir.hpp"
#include "brimvale/version.hpp"

namespace brimvale::platform {
namespace {

namespace fs = std::filesystem;

std::string file_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}
void put_bytes(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

// Where the probe's note header sits (owner size 9, descriptor size 8, type 1, "Brimvale").
std::size_t note_at(const std::string& bytes) {
  const std::string header("\x09\0\0\0\x08\0\0\0\x01\0\0\0Brimvale\0\0\0\0", 24);
  return bytes.find(header);
}

TEST(FileVersion, EveryProgramCarriesTheProductVersion) {
  std::string expected = "(" + std::string(kProductVersion) + ", 0)";
  for (std::size_t at = expected.find('.'); at != std::string::npos; at = expected.find('.')) {
    expected.replace(at, 1, ", ");
  }
  EXPECT_EQ(file_version_text(read_file_version(BRIMVALE_LAUNCH_PROBE)), expected);
}

TEST(FileVersion, ComparesNumberByNumber) {
  EXPECT_LT((FileVersion{0, 7, 9, 0}), (FileVersion{0, 7, 10, 0}));
  EXPECT_LT((FileVersion{0, 7, 7, 0}), (FileVersion{0, 7, 8, 0}));
  EXPECT_LT((FileVersion{0, 9, 0, 0}), (FileVersion{1, 0, 0, 0}));
  EXPECT_LT((FileVersion{1, 2, 3, 4}), (FileVersion{1, 2, 3, 5}));
  EXPECT_EQ((FileVersion{1, 2, 3, 4}), (FileVersion{1, 2, 3, 4}));
}

TEST(FileVersion, FilesWithoutAVersionAndBrokenNotes) {
  testing::TempDir dir;
  const std::string program = file_bytes(BRIMVALE_LAUNCH_PROBE);
  const std::size_t note = note_at(program);
  ASSERT_NE(note, std::string::npos);

  struct Case {
    const char* name;
    std::string bytes;  // empty name: no file at all
    std::string error;  // "" : the version below
    FileVersion version;
  };
  std::string patched = program;
  const std::uint16_t numbers[4] = {0, 7, 10, 65535};
  std::memcpy(patched.data() + note + 24, numbers, sizeof numbers);
  std::string wrong_type = program;
  wrong_type[note + 8] = 2;
  std::string wrong_owner = program;
  wrong_owner[note + 12] = 'X';
  std::string cut = program.substr(0, 40);  // an ELF header whose tables lie past the end
  const std::string no_resource = "GetFileVersionInfoSizeW returned 0 for {}; no version resource";
  const std::vector<Case> cases = {
      {"patched", patched, "", FileVersion{0, 7, 10, 65535}},
      {"script", "#!/bin/sh\nexit 0\n", no_resource, {}},
      {"empty", "", no_resource, {}},
      {"cut", cut, no_resource, {}},
      {"wrong type", wrong_type, "VerQueryValueW didn't yield VS_FIXEDFILEINFO", {}},
      {"wrong owner", wrong_owner, "VerQueryValueW didn't yield VS_FIXEDFILEINFO", {}},
  };
  for (const auto& c : cases) {
    const fs::path file = dir.path() / c.name;
    put_bytes(file, c.bytes);
    if (c.error.empty()) {
      EXPECT_EQ(read_file_version(file), c.version) << c.name;
      continue;
    }
    std::string error = c.error;
    if (const auto at = error.find("{}"); at != std::string::npos) error.replace(at, 2, file.string());
    try {
      read_file_version(file);
      ADD_FAILURE() << c.name << " has a version";
    } catch (const Error& e) {
      EXPECT_EQ(describe(e), error) << c.name;
    }
  }
  // A missing file has no version resource either; a folder cannot be read.
  try {
    read_file_version(dir.path() / "missing");
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(describe(e), "GetFileVersionInfoSizeW returned 0 for " + (dir.path() / "missing").string() +
                               "; no version resource");
  }
  try {
    read_file_version(dir.path());
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(error_chain(e).front(), "GetFileVersionInfoW") << describe(e);
  }
}

}  // namespace
}  // namespace brimvale::platform
