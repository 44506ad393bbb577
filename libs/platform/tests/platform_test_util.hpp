#pragma once
// Temporary folders and environment settings that undo themselves.

#include "brimvale/testing/scoped_env.hpp"
#include "brimvale/testing/temp_dir.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>

namespace brimvale::platform::testing {

using brimvale::testing::ScopedEnv;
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
