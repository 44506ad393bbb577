// The updater's service entry and foreground run: reports, control answers and the stop
// during an iteration with a recording service manager; the log file under the
// service-manager stand-in's dispatcher and the foreground run's Ctrl-C in child processes.

#include "service_main.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>

#include <cstdlib>
#include <functional>
#include <iostream>
#include <fstream>
#include <sstream>
#include <thread>

#include "brimvale/base/error.hpp"
#include "brimvale/testing/child_program.hpp"
#include "poll_loop_test_support.hpp"

namespace brimvale::updater {
namespace {

using namespace std::chrono_literals;
using platform::RecordingServiceControl;
using platform::ServiceStatus;
using testing::at;

const ServiceStatus kRunningReport{0x10, 4, 5, 0, 0, 0, 0};
const ServiceStatus kStoppedReport{0x10, 1, 0, 0, 0, 0, 0};
const ServiceStatus kFailedReport{0x10, 1, 0, 1066, 1, 0, 0};

std::size_t index_of(const std::vector<std::string>& lines, std::string_view text) {
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find(text) != std::string::npos) return i;
  }
  return lines.size();
}

class ServiceBody : public testing::LoopMachine {
 protected:
  ~ServiceBody() override {
    gate_.answer(std::nullopt);  // a test that failed early must not leave the prompt waiting
    if (body_.joinable()) {
      try {
        control_.send_control(platform::kServiceControlStop);
      } catch (const std::exception&) {
      }
      body_.join();
    }
  }

  UpdaterRunOptions options() {
    UpdaterRunOptions o;
    o.set_up_log = false;
    o.consent = gate_.prompt();
    o.clock = &time_;
    return o;
  }
  void start(UpdaterRunOptions o) {
    body_ = std::thread([this, o = std::move(o)] { updater_service_body(*host_, control_, o); });
  }

  RecordingServiceControl control_;
  testing::ConsentGate gate_;
  std::thread body_;
};

TEST_F(ServiceBody, AStopDuringALongIterationEndsTheServiceAfterIt) {
  edit_state([](UpdaterState& s) { s.current_version = "0.7.6"; });
  publish("0.7.7");  // manual mode: the user is asked during the first iteration
  start(options());
  ASSERT_TRUE(gate_.wait_asked());
  EXPECT_EQ(control_.registered_name(), "BrimvaleUpdater");
  EXPECT_EQ(control_.send_control(platform::kServiceControlStop), 0u);
  EXPECT_EQ(control_.reports(), std::vector<ServiceStatus>{kRunningReport});
  gate_.answer(false);
  body_.join();
  EXPECT_EQ(control_.reports(), (std::vector<ServiceStatus>{kRunningReport, kStoppedReport}));
  // The iteration ran to its end before the loop saw the stop.
  EXPECT_EQ(state().last_check_result, "pending-approval");
  EXPECT_EQ(state().last_prompted_version, "0.7.7");
  const auto lines = untimed_lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), " INFO brimvale_updater::service_main: brimvale-updater starting version=\"0.7.7\"");
  const auto declined = index_of(lines, "user declined install via local prompt");
  const auto signalled = index_of(lines, " INFO brimvale_updater::service_main: shutdown signalled; exiting poll loop");
  ASSERT_LT(declined, lines.size());
  ASSERT_LT(signalled, lines.size());
  EXPECT_LT(declined, signalled);
  EXPECT_EQ(lines.back(), " INFO brimvale_updater::service_main: brimvale-updater stopped");
  EXPECT_EQ(gate_.asked(), std::vector<std::string>{"0.7.7"});
}

TEST_F(ServiceBody, ControlsAreAnsweredAndOnlyStopAndShutdownEndIt) {
  start(options());
  ASSERT_EQ(time_.settle(), at(5s));
  const struct {
    std::uint32_t control;
    std::uint32_t result;
  } ignored[] = {
      {platform::kServiceControlInterrogate, 0},  {platform::kServiceControlPause, 120},
      {platform::kServiceControlContinue, 120},   {platform::kServiceControlParamChange, 120},
      {0x80, 120},  // a service-defined control
  };
  for (const auto& c : ignored) {
    SCOPED_TRACE(c.control);
    EXPECT_EQ(control_.send_control(c.control), c.result);
    EXPECT_EQ(control_.reports(), std::vector<ServiceStatus>{kRunningReport});
  }
  // Still polling on its schedule.
  time_.advance(21'600s);
  ASSERT_TRUE(time_.settle());
  EXPECT_EQ(polls(), 2u);
  EXPECT_EQ(control_.send_control(platform::kServiceControlShutdown), 0u);
  body_.join();
  EXPECT_EQ(control_.send_control(platform::kServiceControlStop), 0u);  // late: changes nothing
  EXPECT_EQ(control_.reports(), (std::vector<ServiceStatus>{kRunningReport, kStoppedReport}));
  EXPECT_EQ(lines_with("shutdown signalled; exiting poll loop"), 1u);
}

TEST_F(ServiceBody, RefusedRegistrationOrRunningReportEndsWithTheErrorAndNoReport) {
  for (const bool refuse_registration : {true, false}) {
    SCOPED_TRACE(refuse_registration);
    log::CaptureLogs logs{log::Filter(log::Level::Info)};
    RecordingServiceControl control;
    if (refuse_registration) {
      control.refuse_registration(platform::kErrorAccessDenied);
    } else {
      control.refuse_report(0, platform::kErrorAccessDenied);
    }
    updater_service_body(*host_, control, options());
    EXPECT_TRUE(control.reports().empty());
    ASSERT_EQ(logs.lines().size(), 2u);
    EXPECT_TRUE(logs.lines()[1].ends_with(
        "ERROR brimvale_updater::win: updater service body returned an error error=IO error in winapi call"))
        << logs.lines()[1];
    EXPECT_EQ(polls(), 0u);
  }
}

// After the running report, a service that cannot work ends with a stopped report that says
// it failed, rather than success or no report at all.
TEST_F(ServiceBody, AFailedStartAfterTheRunningReportIsReportedAsAFailure) {
  const struct {
    const char* what;
    bool runtime_fails;
    const char* logged;
  } cases[] = {
      {"runtime", true, "ERROR brimvale_updater::win: updater service body returned an error error=no threads"},
      {"folders", false, "ERROR brimvale_updater::service_main: poll loop could not start error=ensure_dirs: "},
  };
  std::filesystem::create_directories(updater().parent_path());
  brimvale::testing::put_file(updater(), "a file where the folder goes");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    log::CaptureLogs logs{log::Filter(log::Level::Info)};
    RecordingServiceControl control;
    auto o = options();
    if (c.runtime_fails) {
      o.make_runtime = []() -> std::unique_ptr<runtime::Runtime> { throw Error("no threads"); };
    }
    updater_service_body(*host_, control, o);
    EXPECT_EQ(control.reports(), (std::vector<ServiceStatus>{kRunningReport, kFailedReport}));
    const auto lines = logs.lines();
    EXPECT_LT(index_of(lines, c.logged), lines.size()) << logs.text();
    EXPECT_EQ(index_of(lines, "brimvale-updater stopped") < lines.size(), !c.runtime_fails) << logs.text();
  }
}

TEST_F(ServiceBody, RefusedStoppedReportIsLogged) {
  control_.refuse_report(1, platform::kErrorInvalidHandle);
  start(options());
  ASSERT_TRUE(time_.settle());
  control_.send_control(platform::kServiceControlStop);
  body_.join();
  const auto lines = untimed_lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "ERROR brimvale_updater::win: updater service body returned an error error=IO error in "
                          "winapi call");
  EXPECT_EQ(index_of(lines, "brimvale-updater stopped"), lines.size());
}

TEST_F(ServiceBody, ForegroundStartFailureIsTheProcessError) {
  std::filesystem::create_directories(updater().parent_path());
  brimvale::testing::put_file(updater(), "a file where the folder goes");
  std::ostringstream err;
  auto* previous = std::cerr.rdbuf(err.rdbuf());
  const int status = run_updater_debug(*host_, options());
  std::cerr.rdbuf(previous);
  EXPECT_EQ(status, 1);
  EXPECT_TRUE(err.str().starts_with("Error: ensure_dirs\n\nCaused by:\n    ")) << err.str();
  EXPECT_EQ(lines_with("brimvale-updater debug mode; Ctrl-C to stop"), 1u);
}

// ---- the real process-wide parts, in child processes ----

// A child process running one of the program's entry points; its standard error goes to a
// file. Killed if the test ends first.
class Child {
 public:
  Child(const std::filesystem::path& err, const std::function<int()>& body) : err_(err) {
    pid_ = ::fork();
    if (pid_ == 0) {
      if (std::freopen(err.c_str(), "w", stderr) == nullptr) ::_exit(90);
      const int code = body();
      std::fflush(stderr);
      ::_exit(code);
    }
  }
  ~Child() {
    if (!status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }
  void signal(int sig) const { ::kill(pid_, sig); }
  // True once the child has a handler of its own for `sig`.
  bool catches(int sig) const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("SigCgt:")) return (std::stoull(line.substr(7), nullptr, 16) >> (sig - 1)) & 1u;
    }
    return false;
  }
  // The exit status (-signal when a signal ended it), or nullopt when it runs on (a generous
  // real-time guard).
  std::optional<int> wait() {
    if (!status_) status_ = brimvale::testing::wait_for_exit(pid_, 20s);
    return status_;
  }

 private:
  std::filesystem::path err_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

bool wait_for(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

std::string text_of(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class UpdaterProcess : public testing::LoopMachine {
 protected:
  UpdaterProcess() { logs_.reset(); }

  // The machine as a service manager's child sees it: the manager's invocation id set.
  std::unique_ptr<platform::Host> service_host(platform::Environment env) {
    platform::HostParts parts;
    env.set("PATH", "/usr/bin:/bin");
    parts.environment = std::move(env);
    parts.folders = platform::Folders::under(root_);
    parts.registry = registry_;
    return std::make_unique<platform::Host>(std::move(parts));
  }
  std::filesystem::path log_file() const { return updater() / "logs" / "updater.log"; }
  std::filesystem::path err_file() const { return root_ / "stderr.txt"; }
};

TEST_F(UpdaterProcess, TheServiceAppendsToUpdaterLogWithoutTargetsAndStopsOnTerm) {
  brimvale::testing::put_file(log_file(), "a line of an earlier run\n");
  const auto host = service_host(platform::Environment{{"INVOCATION_ID", "0123456789abcdef0123456789abcdef"}});
  Child service(err_file(), [&] { return run_updater_service(*host); });
  ASSERT_TRUE(wait_for([&] { return text_of(log_file()).find("no update manifest available") != std::string::npos; }))
      << text_of(log_file());
  EXPECT_EQ(polls(), 1u);
  service.signal(SIGTERM);
  EXPECT_EQ(service.wait(), 0) << text_of(err_file());
  EXPECT_EQ(text_of(err_file()), "");

  const auto lines = lines_of(text_of(log_file()));
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[0], "a line of an earlier run");
  EXPECT_THAT(lines[1], ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}\\.[0-9]{6}Z  INFO "
                                                "brimvale-updater starting version=\"0\\.7\\.7\""));
  EXPECT_TRUE(lines.back().ends_with("Z  INFO brimvale-updater stopped")) << lines.back();
  EXPECT_LT(index_of(lines, "Z  INFO shutdown signalled; exiting poll loop"), lines.size());
  for (const auto& line : lines) {
    EXPECT_EQ(line.find("brimvale_"), std::string::npos) << line;
    EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
  }
  EXPECT_EQ(state().last_check_result, "no-manifest");
}

// The log folder is made as the data folders are: private to the service's account.
TEST_F(UpdaterProcess, AFreshServiceMakesItsLogFolderPrivate) {
  const auto host = service_host(platform::Environment{{"INVOCATION_ID", "0123456789abcdef0123456789abcdef"}});
  Child service(err_file(), [&] { return run_updater_service(*host); });
  ASSERT_TRUE(wait_for([&] { return text_of(log_file()).find("brimvale-updater starting") != std::string::npos; }));
  service.signal(SIGTERM);
  EXPECT_EQ(service.wait(), 0);
  EXPECT_EQ(std::filesystem::status(updater() / "logs").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
}

TEST_F(UpdaterProcess, WithoutAServiceManagerTheDispatcherFailsWithStatusOne) {
  const auto host = service_host(platform::Environment{});
  Child service(err_file(), [&] { return run_updater_service(*host); });
  EXPECT_EQ(service.wait(), 1);
  EXPECT_TRUE(text_of(err_file()).starts_with("Error: start the service control dispatcher\n\nCaused by:\n"))
      << text_of(err_file());
  EXPECT_FALSE(std::filesystem::exists(log_file()));
}

TEST_F(UpdaterProcess, DebugLogsToStandardErrorUntilCtrlC) {
  const struct {
    const char* no_color;
    bool colour;
  } cases[] = {{"1", false}, {"", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.colour);
    // The program's environment as its main would hand it down: NO_COLOR set, no log filter.
    const auto host = service_host(platform::Environment{{"NO_COLOR", c.no_color}});
    const std::size_t before = polls();
    Child debug(err_file(), [&] { return run_updater_debug(*host); });
    ASSERT_TRUE(wait_for([&] { return debug.catches(SIGINT) && polls() > before; }));
    debug.signal(SIGINT);
    EXPECT_EQ(debug.wait(), 0) << text_of(err_file());
    const std::string text = text_of(err_file());
    EXPECT_EQ(text.find('\x1b') != std::string::npos, c.colour) << text;
    EXPECT_EQ(text.find("brimvale_updater"), std::string::npos) << text;
    const auto lines = lines_of(text);
    ASSERT_FALSE(lines.empty());
    if (!c.colour) {
      EXPECT_TRUE(lines.front().ends_with("Z  INFO brimvale-updater debug mode; Ctrl-C to stop")) << text;
      EXPECT_TRUE(lines.back().ends_with("Z  INFO shutdown signalled; exiting poll loop")) << text;
    }
    EXPECT_NE(text.find("no update manifest available"), std::string::npos) << text;
    EXPECT_FALSE(std::filesystem::exists(log_file()));
  }
}

}  // namespace
}  // namespace brimvale::updater
