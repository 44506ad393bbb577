#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "brimvale/base/file_io.hpp"
#include "brimvale/testing/error_text.hpp"
#include "brimvale/testing/temp_dir.hpp"

namespace brimvale {
namespace {

void write_text_file(const std::filesystem::path& p, const std::string& s) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << s;
}

TEST(ReadFile, GivesTheBytesUnchanged) {
  testing::TempDir dir;
  std::string big(300 * 1024, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 % 256);
  const std::string cases[] = {"", "one line\n", std::string("nul\0inside\r\n\xFF", 14), big};
  for (const auto& content : cases) {
    write_text_file(dir / "f", content);
    EXPECT_EQ(read_file(dir / "f"), content) << content.size() << " bytes";
  }
}

TEST(ReadFile, ReadsFilesWithoutAKnownSize) {
  // A /proc file reports size 0 yet has content.
  const std::string status = read_file("/proc/self/status");
  EXPECT_NE(status.find("Name:"), std::string::npos);
}

TEST(ReadFile, FailuresNameThePathAndTheSystemError) {
  testing::TempDir dir;
  const auto missing = (dir / "missing.json").string();
  EXPECT_EQ(testing::error_text([&] { read_file(missing); }),
            "read " + missing + ": No such file or directory (os error 2)");
  EXPECT_EQ(testing::error_text([&] { read_file(dir.path()); }),
            "read " + dir.path().string() + ": Is a directory (os error 21)");
  if (::geteuid() != 0) {
    write_text_file(dir / "secret", "x");
    ::chmod((dir / "secret").c_str(), 0);
    EXPECT_EQ(testing::error_text([&] { read_file(dir / "secret"); }),
              "read " + (dir / "secret").string() + ": Permission denied (os error 13)");
  }
}

}  // namespace
}  // namespace brimvale
