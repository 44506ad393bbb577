#pragma once
// Temporary folders and small file helpers.

#include "brimvale/testing/temp_dir.hpp"

#include <filesystem>
#include <fstream>
#include <string>

namespace brimvale::platform::testing {

using brimvale::testing::TempDir;

inline void write_text(const std::filesystem::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

inline std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace brimvale::platform::testing
