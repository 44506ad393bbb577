#pragma once
// The real host service program as the desk's tests run it: a foreground `debug --spawn-agent`
// run (its capture agent on the test's X server) in a private tree, with only loopback peers,
// stopped as Ctrl-C stops it on every way out of the test.

#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "brimvale/platform/named_pipe.hpp"
#include "brimvale/platform/process_launcher.hpp"

#if !defined(BRIMVALE_HOST_SERVICE_BIN) || !defined(BRIMVALE_CAPTURE_AGENT_BIN)
#error "BRIMVALE_HOST_SERVICE_BIN and BRIMVALE_CAPTURE_AGENT_BIN must name the programs under test"
#endif

namespace brimvale::desk::testing {

// The service process; killed when it does not end within the bound after Ctrl-C.
class RunningService {
 public:
  explicit RunningService(platform::SpawnedProcess spawned) : spawned_(std::move(spawned)) {}
  RunningService(const RunningService&) = delete;
  RunningService& operator=(const RunningService&) = delete;
  ~RunningService() { stop(); }

  // Whether it has ended by itself (reaping it).
  bool exited() {
    if (!exit_) exit_ = spawned_.process.try_exit_code();
    return exit_.has_value();
  }
  // The exit code of a run that ended by itself after Ctrl-C (the service then stops its
  // agent); none when it had to be killed.
  std::optional<std::uint32_t> stop() {
    if (stopped_ || exited()) return exit_;
    stopped_ = true;
    ::kill(spawned_.process.pid(), SIGINT);
    pollfd p{spawned_.process.pidfd(), POLLIN, 0};
    if (::poll(&p, 1, 10'000) == 1) {
      exit_ = spawned_.process.try_exit_code();
    } else {
      ADD_FAILURE() << "the service did not stop after Ctrl-C";
      spawned_.process.terminate();
    }
    return exit_;
  }

 private:
  platform::SpawnedProcess spawned_;
  bool stopped_ = false;
  std::optional<std::uint32_t> exit_;
};

// Starts the service under `work` (its data, state and log: `work`/service.log) with its pipes
// in `run_dir` and its agent on `display`.
inline platform::SpawnedProcess launch_host_service(const std::filesystem::path& work,
                                                    const std::filesystem::path& run_dir,
                                                    const std::string& display) {
  for (const char* sub : {"data", "state", "config", "units", "install", "bin"}) {
    std::filesystem::create_directories(work / sub);
  }
  // The service starts its agent from its own folder, as the installation lays them out.
  for (const std::filesystem::path program : {BRIMVALE_HOST_SERVICE_BIN, BRIMVALE_CAPTURE_AGENT_BIN}) {
    std::filesystem::copy_file(program, work / "bin" / program.filename());
  }
  platform::LaunchRequest request;
  request.program = work / "bin" / std::filesystem::path(BRIMVALE_HOST_SERVICE_BIN).filename();
  request.args = {"debug", "--spawn-agent"};
  request.environment = {"BRIMVALE_RUN_DIR=" + run_dir.string(),
                         "BRIMVALE_PROGRAM_DATA=" + (work / "data").string(),
                         "BRIMVALE_REGISTRY=" + (work / "registry.json").string(),
                         "BRIMVALE_SERVICE_DIR=" + (work / "units").string(),
                         "BRIMVALE_INSTALL_DIR=" + (work / "install").string(),
                         "XDG_STATE_HOME=" + (work / "state").string(),
                         "XDG_CONFIG_HOME=" + (work / "config").string(),
                         "HOME=" + work.string(),
                         "GF_CONDUCTOR_URL=http://127.0.0.1:9",
                         "GF_ENABLE_IDD=",
                         "BRIMVALE_LOG=info",
                         "DISPLAY=" + display};
  request.output_file = work / "service.log";
  platform::PosixProcessLauncher launcher;
  return launcher.launch(request);
}

// Waits (bounded) until the service's ui pipe is in place; false when it ended first.
inline bool wait_for_ui_pipe(const platform::NamedPipes& pipes, RunningService& service) {
  const auto socket = pipes.socket_path(R"(\\.\pipe\brimvale-host-ui)");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    if (std::filesystem::exists(socket)) return true;
    if (service.exited()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

}  // namespace brimvale::desk::testing
