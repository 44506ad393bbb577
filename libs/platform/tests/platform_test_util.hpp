#pragma once
// Temporary folders and small file helpers.

#include "brimvale/testing/temp_dir.hpp"

#include <filesystem>
#include <system_error>

#include "brimvale/base/file_io.hpp"
#include <fstream>
#include <string>

namespace brimvale::platform::testing {

using brimvale::testing::TempDir;

inline void write_text(const std::filesystem::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// The file's text; empty while it does not exist (tests poll for files a process writes).
inline std::string read_text(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::exists(p, ec) ? brimvale::read_file(p) : std::string();
}

}  // namespace brimvale::platform::testing
