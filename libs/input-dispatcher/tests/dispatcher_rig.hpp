#pragma once
// The dispatcher program run for real: a private run folder and program-data folder, the
// program started with them (and a display when given), its pipe reached as the service
// reaches it, and its exit code and log read back.

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "brimvale/base/file_io.hpp"
#include "brimvale/base/unique_fd.hpp"
#include "brimvale/input_dispatcher/client.hpp"
#include "brimvale/platform/process_launcher.hpp"
#include "brimvale/testing/temp_dir.hpp"

namespace brimvale::input_dispatcher::testing_rig {

inline const std::filesystem::path kDispatcherBin = BRIMVALE_INPUT_DISPATCHER_BIN;

class DispatcherRig {
 public:
  std::filesystem::path run_dir() const { return dir_ / "run"; }
  std::filesystem::path data_dir() const { return dir_ / "data"; }
  std::filesystem::path root() const { return dir_.path(); }

  // The program with `args`, its standard output and error in `output_name` of the folder.
  platform::SpawnedProcess start(const std::vector<std::string>& args,
                                 const std::vector<std::string>& extra_env = {},
                                 const std::string& output_name = "out.txt") {
    platform::LaunchRequest request;
    request.program = kDispatcherBin;
    request.args = args;
    request.environment = {"BRIMVALE_RUN_DIR=" + run_dir().string(), "BRIMVALE_PROGRAM_DATA=" + data_dir().string(),
                           "PATH=/usr/bin:/bin", "NO_COLOR=1"};
    request.environment.insert(request.environment.end(), extra_env.begin(), extra_env.end());
    request.output_file = dir_ / output_name;
    return platform::PosixProcessLauncher().launch(request);
  }

  std::string output(const std::string& output_name = "out.txt") const { return read_file(dir_ / output_name); }

  // The daemon's pipe, as the service connects to it.
  UniqueFd connect(const std::string& pipe, std::uint32_t pid) const {
    return connect_dispatcher_pipe(platform::NamedPipes(run_dir()), pipe, std::chrono::seconds(20), pid);
  }

  // The log of the daemon on `pipe`.
  std::string log(const std::string& pipe) const {
    return read_file(data_dir() / "Brimvale" / ("dispatcher-" + pipe + ".log"));
  }

 private:
  testing::TempDir dir_{"dispatcher-rig"};
};

// The exit code once the process has ended (a bound that only catches a hang).
inline std::optional<std::uint32_t> wait_exit(const platform::ProcessHandle& process) {
  pollfd pfd{process.pidfd(), POLLIN, 0};
  if (::poll(&pfd, 1, 30'000) != 1) return std::nullopt;
  for (int i = 0; i < 1000; ++i) {
    if (auto code = process.try_exit_code()) return code;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return std::nullopt;
}

// Writes all of `bytes`.
inline void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    ASSERT_GT(n, 0);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Everything the daemon writes until it closes its end.
inline std::string read_to_end(int fd) {
  std::string out;
  char buffer[256];
  for (;;) {
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, 30'000) != 1) return out + "<hang>";
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return out;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace brimvale::input_dispatcher::testing_rig
