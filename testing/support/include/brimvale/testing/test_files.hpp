#pragma once
// Writing and reading whole files in tests: a file put with its missing folders, and a file's
// bytes (empty when it cannot be read, so a missing file compares as "").

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace brimvale::testing {

inline void put_file(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

inline std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace brimvale::testing
