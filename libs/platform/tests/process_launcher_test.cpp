// Real launches of a small probe program.

#include "brimvale/platform/process_launcher.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>
#include <thread>

#include "brimvale/base/error.hpp"
#include "brimvale/testing/eventually.hpp"
#include "platform_test_util.hpp"

namespace brimvale::platform {
namespace {

using testing::read_text;
using testing::TempDir;
using testing::write_text;

const std::filesystem::path kProbe = BRIMVALE_LAUNCH_PROBE;

using brimvale::testing::eventually;

// Blocks until the process has ended (its pidfd turns readable).
void wait_until_ended(const ProcessHandle& process) {
  pollfd p{process.pidfd(), POLLIN, 0};
  while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
  }
}

std::vector<std::string> report_lines(const std::filesystem::path& dir, std::uint32_t pid, std::string_view prefix) {
  const auto path = dir / (std::to_string(pid) + ".report");
  EXPECT_TRUE(eventually([&] { return std::filesystem::exists(path); }));
  std::vector<std::string> out;
  std::string_view rest;
  const std::string text = read_text(path);
  rest = text;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    const auto line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.starts_with(prefix)) out.emplace_back(line.substr(prefix.size()));
  }
  return out;
}

TEST(ProcessLauncher, ArgvEnvironmentAndOnlyTheStandardStreams) {
  TempDir dir;
  // A descriptor the launcher's caller holds open without close-on-exec: never inherited.
  const int stray = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(stray, 0);
  PosixProcessLauncher launcher;
  LaunchRequest request;
  request.program = kProbe;
  request.args = {"daemon", "a b", "$(touch pwned)", ";", ""};
  request.environment = {"LAUNCH_PROBE_REPORT_DIR=" + dir.path().string(), "ONLY=this"};
  request.session = 4;
  request.desktop = "WinSta0\\Default";
  auto spawned = launcher.launch(request);
  ::close(stray);

  EXPECT_EQ(spawned.desktop, "WinSta0\\Default");
  EXPECT_EQ(spawned.process.pid(), static_cast<pid_t>(spawned.pid));
  EXPECT_EQ(report_lines(dir.path(), spawned.pid, "arg="), request.args);
  EXPECT_EQ(report_lines(dir.path(), spawned.pid, "env="), request.environment);
  EXPECT_EQ(report_lines(dir.path(), spawned.pid, "fd="), (std::vector<std::string>{"0", "1", "2"}));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::current_path() / "pwned"));

  // It runs until ended; a killed process has no exit code.
  EXPECT_EQ(spawned.process.try_exit_code(), std::nullopt);
  EXPECT_TRUE(spawned.process.terminate());
  wait_until_ended(spawned.process);
  EXPECT_EQ(spawned.process.try_exit_code(), std::nullopt);
}

TEST(ProcessLauncher, ExitCodeAndOutputFile) {
  TempDir dir;
  const auto output = dir / "detect.txt";
  write_text(output, "stale text from an earlier run that is longer\n");
  PosixProcessLauncher launcher;
  LaunchRequest request;
  request.program = kProbe;
  request.environment = {"LAUNCH_PROBE_EXIT=3"};
  request.output_file = output;
  auto spawned = launcher.launch(request);
  wait_until_ended(spawned.process);
  EXPECT_EQ(spawned.process.try_exit_code(), 3u);
  EXPECT_EQ(spawned.process.try_exit_code(), std::nullopt);  // taken already
  EXPECT_EQ(read_text(output), "probe started\nprobe stderr\n");
}

TEST(ProcessLauncher, AnAnswerOnAPipeIsReadWithinItsBounds) {
  TempDir dir;
  const auto errors = dir / "stderr.txt";
  struct Case {
    std::string what;
    std::vector<std::string> environment;  // no LAUNCH_PROBE_EXIT: it waits until killed
    bool kill_first = false;
    std::size_t max_output = 1024;
    std::string error;  // empty: an answer
    std::optional<std::uint32_t> exit_code;
    int signal = 0;
  };
  const std::vector<Case> cases{
      {"exits", {"LAUNCH_PROBE_EXIT=3"}, false, 1024, "", 3u, 0},
      {"exactly the bound", {"LAUNCH_PROBE_EXIT=0"}, false, 14, "", 0u, 0},
      {"says too much", {"LAUNCH_PROBE_EXIT=0"}, false, 13, "more than 13 bytes of output; the program was ended"},
      {"never ends", {}, false, 1024, "no answer within 300 ms; the program was ended"},
      {"killed", {}, true, 1024, "", std::nullopt, SIGKILL},
  };
  PosixProcessLauncher launcher;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LaunchRequest request;
    request.program = kProbe;
    request.environment = c.environment;
    request.environment.push_back("LAUNCH_PROBE_REPORT_DIR=" + dir.path().string());
    request.output_file = errors;
    request.pipe_output = true;
    const std::size_t descriptors = open_descriptor_count();
    auto spawned = launcher.launch(request);
    ASSERT_TRUE(spawned.output.valid());
    // The pipe's write end is the program's standard output, and nothing more of ours.
    EXPECT_EQ(report_lines(dir.path(), spawned.pid, "fd="), (std::vector<std::string>{"0", "1", "2"}));
    if (c.kill_first) {
      ASSERT_TRUE(spawned.process.terminate());
      wait_until_ended(spawned.process);
    }
    const auto proc = std::filesystem::path("/proc") / std::to_string(spawned.pid);
    const auto started = std::chrono::steady_clock::now();
    if (c.error.empty()) {
      const ProcessAnswer answer = read_answer(spawned, c.max_output, std::chrono::seconds(10));
      if (!c.kill_first) EXPECT_EQ(answer.output, "probe started\n");  // standard error is not in it
      EXPECT_EQ(answer.exit_code, c.exit_code);
      EXPECT_EQ(answer.signal, c.signal);
    } else {
      try {
        (void)read_answer(spawned, c.max_output, std::chrono::milliseconds(300));
        ADD_FAILURE() << "no error";
      } catch (const Error& e) {
        EXPECT_EQ(std::string(e.what()), c.error);
      }
      EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    }
    // Reaped on return, whichever way it went, and the pipe closed.
    EXPECT_FALSE(std::filesystem::exists(proc));
    EXPECT_FALSE(spawned.output.valid());
    spawned.process.close();
    EXPECT_EQ(open_descriptor_count(), descriptors);
  }
  EXPECT_NE(read_text(errors).find("probe stderr"), std::string::npos);
}

TEST(ProcessLauncher, FailedLaunchesLeaveNoDescriptorBehind) {
  TempDir dir;
  write_text(dir / "not-a-program", "text");
  ::chmod((dir / "not-a-program").c_str(), 0644);
  struct Case {
    std::filesystem::path program;
    std::optional<std::filesystem::path> output;
    int error;
    LaunchStep step;
    std::string text;
  };
  const Case cases[] = {
      {dir / "missing", std::nullopt, ENOENT, LaunchStep::Exec, "exec"},
      {dir / "not-a-program", std::nullopt, EACCES, LaunchStep::Exec, "exec"},
      {dir.path(), std::nullopt, EACCES, LaunchStep::Exec, "exec"},
      {kProbe, dir / "no-such-folder" / "out.txt", ENOENT, LaunchStep::OutputFile, "open output file"},
  };
  PosixProcessLauncher launcher;
  for (const auto& c : cases) {
    const auto before = open_descriptor_count();
    LaunchRequest request;
    request.program = c.program;
    request.output_file = c.output;
    try {
      (void)launcher.launch(request);
      ADD_FAILURE() << "launched " << c.program;
    } catch (const LaunchError& e) {
      EXPECT_EQ(e.code().value(), c.error) << c.program;
      EXPECT_EQ(e.step(), c.step) << c.program;
      EXPECT_TRUE(std::string(e.what()).starts_with(c.text + ": ")) << e.what();
    }
    EXPECT_EQ(open_descriptor_count(), before) << c.program;
  }
}

// What the caller records of a started process (for a pipe's peer check) is in place before
// the program runs: the record is made while the process still runs the launcher's code, so
// the program's first connection finds it.
TEST(ProcessLauncher, WhatTheCallerRecordsIsInPlaceBeforeTheProgramRuns) {
  TempDir dir;
  const auto own_program = std::filesystem::read_symlink("/proc/self/exe");
  PosixProcessLauncher launcher;
  LaunchRequest request;
  request.program = kProbe;
  request.environment = {"LAUNCH_PROBE_REPORT_DIR=" + dir.path().string()};
  std::optional<pid_t> recorded;
  std::filesystem::path running_then;
  request.before_start = [&](pid_t pid) {
    recorded = pid;
    running_then = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe");
  };
  auto spawned = launcher.launch(request);
  ASSERT_EQ(recorded, static_cast<pid_t>(spawned.pid));
  EXPECT_EQ(running_then, own_program) << "the probe had not started yet";
  EXPECT_FALSE(report_lines(dir.path(), spawned.pid, "fd=").empty()) << "and it runs once released";
  EXPECT_TRUE(spawned.process.terminate());
  wait_until_ended(spawned.process);

  // A record that fails ends the launch: the process never runs its program and is reaped.
  const auto before = open_descriptor_count();
  pid_t refused = 0;
  request.before_start = [&](pid_t pid) {
    refused = pid;
    throw Error("no record");
  };
  try {
    (void)launcher.launch(request);
    ADD_FAILURE() << "launched without its record";
  } catch (const Error& e) {
    EXPECT_EQ(describe(e), "no record");
  }
  ASSERT_GT(refused, 0);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / (std::to_string(refused) + ".report")));
  EXPECT_NE(::kill(refused, 0), 0) << "reaped";
  EXPECT_EQ(open_descriptor_count(), before);
}

TEST(ProcessLauncher, AsAnotherUserWhenRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "switching users needs root";
  TempDir dir;
  ::chmod(dir.path().c_str(), 0777);
  SessionUser nobody = session_user_of(65534, "");
  PosixProcessLauncher launcher;
  LaunchRequest request;
  request.program = kProbe;
  request.environment = {"LAUNCH_PROBE_REPORT_DIR=" + dir.path().string()};
  request.user = nobody;
  auto spawned = launcher.launch(request);
  EXPECT_EQ(report_lines(dir.path(), spawned.pid, "uid="), (std::vector<std::string>{"65534"}));
  EXPECT_EQ(report_lines(dir.path(), spawned.pid, "gid="), (std::vector<std::string>{std::to_string(nobody.gid)}));
  spawned.process.terminate();
}

TEST(ProcessLauncher, AClosedHandleLeavesNoZombie) {
  PosixProcessLauncher launcher;
  LaunchRequest request;
  request.program = kProbe;
  auto spawned = launcher.launch(request);
  auto second = spawned.process.duplicate();
  EXPECT_EQ(second.pid(), spawned.process.pid());
  second.close();
  const auto proc = std::filesystem::path("/proc") / std::to_string(spawned.pid);
  // An async wait on a duplicate makes the shared description non-blocking; the handle
  // closed while the process still runs reaps it all the same once it ends.
  ASSERT_EQ(::fcntl(spawned.process.pidfd(), F_SETFL, O_NONBLOCK), 0);
  spawned.process.close();
  ::kill(static_cast<pid_t>(spawned.pid), SIGKILL);
  EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(proc); }));
}

TEST(ProcessLauncher, StoppingTheReapersEndsTheirWaitsAndLaterOnesWaitAgain) {
  PosixProcessLauncher launcher;
  LaunchRequest request;
  request.program = kProbe;
  auto running = launcher.launch(request);
  running.process.close();  // a waiter now waits for a process that does not end by itself
  EXPECT_EQ(stop_child_reapers(std::chrono::seconds(30)), 0u);
  // Stopped, the waiter left the process unreaped: the test reaps its own child.
  ::kill(static_cast<pid_t>(running.pid), SIGKILL);
  EXPECT_EQ(::waitpid(static_cast<pid_t>(running.pid), nullptr, 0), static_cast<pid_t>(running.pid));

  auto later = launcher.launch(request);
  const auto proc = std::filesystem::path("/proc") / std::to_string(later.pid);
  later.process.close();
  ::kill(static_cast<pid_t>(later.pid), SIGKILL);
  EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(proc); }));
}

}  // namespace
}  // namespace brimvale::platform
