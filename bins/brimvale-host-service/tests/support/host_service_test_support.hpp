#pragma once
// A private Host (program-data folder, registry file, environment), its state file and a
// runtime for the service's tests.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/awaitable.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "brimvale/testing/stand_in_services.hpp"
#include "brimvale/base/file_io.hpp"
#include "brimvale/logging/logging.hpp"
#include "brimvale/runtime/runtime.hpp"
#include "test_host.hpp"
#include "win/state/state_file.hpp"

namespace brimvale::host_service::testing {

inline std::filesystem::path make_temp_dir() {
  std::random_device rd;
  auto dir = std::filesystem::temp_directory_path() / ("bv-host-" + std::to_string(rd()) + std::to_string(rd()));
  std::filesystem::create_directories(dir);
  return dir;
}

inline void write_file(const std::filesystem::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// The file's text; empty while it does not exist (tests poll for files a process writes).
inline std::string read_file(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::exists(p, ec) ? brimvale::read_file(p) : std::string();
}

inline unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Program data, registry, environment and logs of one test in a temporary folder.
class HostServiceTest : public ::testing::Test {
 protected:
  HostServiceTest() : root_(make_temp_dir()), host_(test_host_parts(root_, {{"COMPUTERNAME", "PC-TEST"}})) {}
  ~HostServiceTest() override {
    std::error_code ec;
    ::brimvale::testing::stop_stand_in_services(root_);
    std::filesystem::remove_all(root_, ec);
  }

  std::filesystem::path brimvale_dir() const { return root_ / "programdata" / "Brimvale"; }
  std::filesystem::path state_file() const { return brimvale_dir() / "state.json"; }
  std::filesystem::path registry_file() const { return root_ / "registry.json"; }

  template <class T>
  T run(boost::asio::awaitable<T> main) {
    return rt_.block_on(std::move(main));
  }

  // The captured lines that contain `text`.
  std::vector<std::string> lines_with(const std::string& text) const {
    std::vector<std::string> out;
    for (const auto& l : logs_.lines()) {
      if (l.find(text) != std::string::npos) out.push_back(l);
    }
    return out;
  }

  std::filesystem::path root_;
  platform::Host host_;
  std::shared_ptr<StateFile> state_ = std::make_shared<StateFile>(host_.folders());
  log::CaptureLogs logs_{log::Filter(log::Level::Debug)};
  runtime::Runtime rt_{4, 4};
};

}  // namespace brimvale::host_service::testing
