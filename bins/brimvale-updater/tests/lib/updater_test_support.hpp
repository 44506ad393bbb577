#pragma once
// A private machine for the updater's tests: its folders under a temporary directory and an
// in-memory registry.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "brimvale/platform/folders.hpp"
#include "brimvale/platform/registry.hpp"
#include "brimvale/testing/temp_dir.hpp"

namespace brimvale::updater::testing {

class UpdaterTest : public ::testing::Test {
 protected:
  brimvale::testing::TempDir temp_{"brimvale-updater"};
  platform::Folders folders_ = platform::Folders::under(temp_.path());
  platform::Registry registry_ = platform::Registry::in_memory();

  std::filesystem::path dir() const { return *folders_.program_data / "Brimvale" / "Updater"; }

  void put(const std::filesystem::path& path, const std::string& bytes) const {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  }
  static std::string slurp(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }
};

}  // namespace brimvale::updater::testing
