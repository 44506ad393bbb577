#pragma once
// The input tests' machine: a Host whose session table is the run folder's table file (which
// the dispatcher program reads too), a recording command runner, a manual clock, and the real
// dispatcher program found beside a stand-in of the service's own path.

#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../support/test_host.hpp"
#include "brimvale/input_dispatcher/desktop_detection.hpp"
#include "brimvale/platform/host.hpp"
#include "brimvale/testing/eventually.hpp"
#include "brimvale/testing/temp_dir.hpp"

namespace brimvale::host_service::win::input::input_testing {

using namespace std::chrono_literals;

inline const std::filesystem::path kDispatcherBin = BRIMVALE_INPUT_DISPATCHER_BIN;

using brimvale::testing::eventually;

class InputWorld {
 public:
  InputWorld() {
    std::filesystem::create_directories(run_dir());
    auto parts = testing::test_host_parts(
        dir_.path(), platform::Environment{{"BRIMVALE_RUN_DIR", run_dir().string()},
                                           {"BRIMVALE_PROGRAM_DATA", (dir_.path() / "programdata").string()},
                                           {"PATH", "/usr/bin:/bin"},
                                           {"NO_COLOR", "1"}});
    parts.sessions = std::make_shared<input_dispatcher::FileSessionTable>(table_path());
    commands_ = std::static_pointer_cast<platform::RecordingCommandRunner>(parts.commands);
    clock_ = std::static_pointer_cast<platform::ManualClock>(parts.clock);
    host_ = std::make_unique<platform::Host>(std::move(parts));
    set_console(platform::kNoConsoleSession, {});
  }

  const platform::Host& host() const { return *host_; }
  std::filesystem::path root() const { return dir_.path(); }
  std::filesystem::path run_dir() const { return dir_.path() / "run"; }
  std::filesystem::path table_path() const { return input_dispatcher::session_table_path(run_dir()); }
  std::filesystem::path data_dir() const { return dir_.path() / "programdata" / "Brimvale"; }
  platform::RecordingCommandRunner& commands() const { return *commands_; }
  platform::ManualClock& clock() const { return *clock_; }

  // The service's own program as the dispatcher thread sees it: beside the real dispatcher.
  std::function<std::filesystem::path()> own_exe() const {
    return [] { return kDispatcherBin.parent_path() / "brimvale-host-service"; };
  }

  // Session `id` on `display` showing `desktop`, holding the console.
  void set_console(platform::SessionId id, std::vector<platform::SessionInfo> sessions) {
    input_dispatcher::write_session_table(table_path(), id, sessions);
  }
  void put_console_session(platform::SessionId id, const std::string& display, const std::string& desktop) {
    set_console(id, {platform::SessionInfo{.id = id, .active = true, .display = display, .input_desktop = desktop}});
  }

 private:
  brimvale::testing::TempDir dir_{"input-world"};
  std::shared_ptr<platform::RecordingCommandRunner> commands_;
  std::shared_ptr<platform::ManualClock> clock_;
  std::unique_ptr<platform::Host> host_;
};

// The number of lines of `lines` that contain `part`.
inline std::size_t count_lines(const std::vector<std::string>& lines, const std::string& part) {
  std::size_t n = 0;
  for (const auto& l : lines) n += l.find(part) != std::string::npos ? 1 : 0;
  return n;
}

}  // namespace brimvale::host_service::win::input::input_testing
