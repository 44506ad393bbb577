#pragma once
// The launch tests' world: a service folder whose companion programs are the probe program
// (it reports its arguments, environment, descriptors and account, then waits or exits), a
// Host over an in-memory session table and the real launcher, and a virtual clock for the
// supervisor's pauses.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../support/test_host.hpp"
#include "brimvale/base/file_io.hpp"
#include "brimvale/platform/host.hpp"
#include "brimvale/testing/virtual_clock.hpp"
#include "brimvale/testing/eventually.hpp"
#include "brimvale/testing/temp_dir.hpp"

namespace brimvale::host_service::win::spawn::spawn_testing {

using namespace std::chrono_literals;

inline const std::filesystem::path kProbe = BRIMVALE_LAUNCH_PROBE;

using brimvale::testing::eventually;

// What one probe run reported.
struct ProbeReport {
  std::vector<std::string> args;
  std::vector<std::string> env;
  std::vector<std::string> fds;
  std::string uid;
};

using brimvale::testing::VirtualClock;

// A service folder with the probe as each companion program, a report folder every account
// may write, and a Host over an in-memory session table.
class SpawnWorld {
 public:
  SpawnWorld() {
    std::filesystem::create_directories(service_dir());
    std::filesystem::create_directories(reports_dir());
    ::chmod(root_.path().c_str(), 0755);
    ::chmod(reports_dir().c_str(), 0777);
    for (const char* name : {"brimvale-capture-agent", "brimvale-clip-bridge", "brimvale-desk"}) {
      std::filesystem::create_symlink(kProbe, service_dir() / name);
    }
  }

  std::filesystem::path service_dir() const { return root_.path() / "service"; }
  std::filesystem::path reports_dir() const { return root_.path() / "reports"; }
  std::filesystem::path root() const { return root_.path(); }
  std::function<std::filesystem::path()> own_exe() const {
    return [dir = service_dir()] { return dir / "brimvale-host-service"; };
  }

  // The service's environment: reports go to the report folder; SERVICE_ONLY marks it.
  platform::Environment service_environment() const {
    return platform::Environment{{"LAUNCH_PROBE_REPORT_DIR", reports_dir().string()}, {"SERVICE_ONLY", "1"}};
  }

  // A Host whose sessions are `sessions` and whose environment is the service's (plus `extra`).
  std::unique_ptr<platform::Host> host(std::shared_ptr<platform::SessionTable> sessions,
                                       const platform::Environment& extra = {}) const {
    auto env = service_environment();
    for (const auto& entry : extra.entries()) {
      const auto eq = entry.find('=');
      env.set(entry.substr(0, eq), entry.substr(eq + 1));
    }
    auto parts = testing::test_host_parts(root_.path() / "host", env);
    parts.sessions = std::move(sessions);
    return std::make_unique<platform::Host>(std::move(parts));
  }

  // A user of this machine (the test's own account, or `uid`) whose environment sends probe
  // reports to the report folder, with the given profile folder and extra variables.
  platform::SessionUser user(std::string profile, const platform::Environment& extra = {},
                             uid_t uid = ::getuid()) const {
    auto user = platform::session_user_of(uid, ":7");
    user.environment.set("USERPROFILE", std::move(profile));
    user.environment.set("LAUNCH_PROBE_REPORT_DIR", reports_dir().string());
    for (const auto& entry : extra.entries()) {
      const auto eq = entry.find('=');
      user.environment.set(entry.substr(0, eq), entry.substr(eq + 1));
    }
    return user;
  }

  // The pids of the probes that reported so far.
  std::vector<std::uint32_t> reported_pids() const {
    std::vector<std::uint32_t> out;
    for (const auto& entry : std::filesystem::directory_iterator(reports_dir())) {
      if (entry.path().extension() == ".report") out.push_back(std::stoul(entry.path().stem().string()));
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  std::size_t report_count() const { return reported_pids().size(); }

  // The report of `pid`, once it is there.
  ProbeReport report(std::uint32_t pid) const {
    const auto path = reports_dir() / (std::to_string(pid) + ".report");
    EXPECT_TRUE(eventually([&] { return std::filesystem::exists(path); })) << path;
    ProbeReport out;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
      if (line.starts_with("arg=")) out.args.push_back(line.substr(4));
      if (line.starts_with("env=")) out.env.push_back(line.substr(4));
      if (line.starts_with("fd=")) out.fds.push_back(line.substr(3));
      if (line.starts_with("uid=")) out.uid = line.substr(4);
    }
    return out;
  }

 private:
  brimvale::testing::TempDir root_;
};

// Whether process `pid` is gone entirely (ended and reaped).
inline bool process_gone(std::uint32_t pid) {
  return !std::filesystem::exists(std::filesystem::path("/proc") / std::to_string(pid));
}

// The lines of `lines` that contain `text`.
inline std::vector<std::string> lines_with(const std::vector<std::string>& lines, std::string_view text) {
  std::vector<std::string> out;
  for (const auto& line : lines) {
    if (line.find(text) != std::string::npos) out.push_back(line);
  }
  return out;
}

}  // namespace brimvale::host_service::win::spawn::spawn_testing
