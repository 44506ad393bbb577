#include "brimvale/platform/service_manager.hpp"

#include "brimvale/platform/named_pipe.hpp"
#include "platform_test_util.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace brimvale::platform {
namespace {

using testing::TempDir;
using testing::read_text;

std::string describe_call(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return describe(e);
  }
  return "no error";
}

// ---- command lines ----

TEST(WindowsCommandLine, QuotesOnlyWhatNeedsIt) {
  struct Case {
    std::string arg;
    std::string quoted;
  };
  const Case cases[] = {
      {"/usr/bin/brimvale-host-service", "/usr/bin/brimvale-host-service"},
      {"--headless", "--headless"},
      {R"(C:\Program Files\Brimvale\svc.exe)", R"("C:\Program Files\Brimvale\svc.exe")"},
      {"", R"("")"},
      {R"(a\b)", R"(a\b)"},                 // backslashes alone stay as they are
      {"a\"b", R"("a\"b")"},                // an inner quote is escaped
      {R"(a\"b)", R"("a\\\"b")"},           // backslashes before a quote doubled, plus one
      {R"(dir with space\)", R"("dir with space\\")"},  // before the closing quote, doubled
      {"tab\there", "\"tab\there\""},
      {"line\nfeed", "\"line\nfeed\""},
      {"vertical\vtab", "\"vertical\vtab\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quote_windows_arg(c.arg), c.quoted) << c.arg;
    const auto back = split_windows_command_line(c.quoted);
    ASSERT_EQ(back.size(), 1u) << c.quoted;
    EXPECT_EQ(back[0], c.arg);
  }
}

TEST(WindowsCommandLine, SplitsJoinedArguments) {
  const std::vector<std::string> args = {"/opt/My App/svc", "--headless", "--use-capture-agent", R"(x\"y)"};
  std::string line;
  for (const auto& a : args) line += (line.empty() ? "" : " ") + quote_windows_arg(a);
  EXPECT_EQ(split_windows_command_line(line), args);
  EXPECT_EQ(split_windows_command_line("  a\t b  "), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(split_windows_command_line(R"("a""b" c)"), (std::vector<std::string>{"a\"b", "c"}));
}

// ---- service records ----

class ServiceRecordTest : public ::testing::Test {
 protected:
  ServiceConfig config(std::string command_line) {
    return ServiceConfig{.name = "BrimvaleTest",
                         .display_name = "Brimvale Test",
                         .command_line = std::move(command_line)};
  }
  std::filesystem::path unit() const { return dir_.path() / "BrimvaleTest.service"; }

  TempDir dir_;
  RecordingCommandRunner runner_;
  ServiceControlManager scm_{{dir_.path(), false, Environment::of_process()}, runner_};
};

TEST_F(ServiceRecordTest, CreateWritesTheUnitAndASecondCreateLeavesItAlone) {
  auto manager = scm_.open(kScManagerConnect | kScManagerCreateService);
  EXPECT_FALSE(manager.uses_systemctl());
  auto handle = manager.create_service(config(R"("/opt/My App/svc" --headless 100%$)"), kServiceChangeConfig);
  handle.set_description("What it does; 100% of it, $HOME too.");
  const auto first = read_text(unit());
  // systemd reads ExecStart with its own quoting; % and $ are doubled for it.
  EXPECT_NE(first.find("ExecStart=\"/opt/My App/svc\" \"--headless\" \"100%%$$\"\n"), std::string::npos) << first;
  EXPECT_NE(first.find("WantedBy=multi-user.target"), std::string::npos);

  auto recorded = handle.query_config();
  EXPECT_EQ(recorded.command_line, R"("/opt/My App/svc" --headless 100%$)");
  EXPECT_EQ(recorded.display_name, "Brimvale Test");
  EXPECT_EQ(recorded.description, "What it does; 100% of it, $HOME too.");
  EXPECT_EQ(recorded.start_type, kServiceAutoStart);

  try {
    manager.create_service(config("/other"), kServiceChangeConfig);
    FAIL() << "created twice";
  } catch (const WinApiError& e) {
    EXPECT_EQ(e.os_code(), kErrorServiceExists);
    EXPECT_EQ(describe(e), "IO error in winapi call: The specified service already exists. (os error 1073)");
  }
  EXPECT_EQ(read_text(unit()), first);
}

TEST_F(ServiceRecordTest, ValuesWithLineBreaksStayOnOneLine) {
  auto manager = scm_.open(kScManagerConnect | kScManagerCreateService);
  auto handle = manager.create_service(config("\"/opt/a\nb\" --x"), kServiceChangeConfig);
  handle.set_description("one\ntwo\\three");
  const auto text = read_text(unit());
  EXPECT_EQ(text.find("\ntwo"), std::string::npos) << text;
  EXPECT_EQ(handle.query_config().command_line, "\"/opt/a\nb\" --x");
  EXPECT_EQ(handle.query_config().description, "one\ntwo\\three");
}

TEST_F(ServiceRecordTest, MissingServiceIsError1060ForEveryCall) {
  auto manager = scm_.open(kScManagerConnect);
  const auto expected =
      "IO error in winapi call: The specified service does not exist as an installed service. (os error 1060)";
  EXPECT_EQ(describe_call([&] { manager.open_service("BrimvaleTest", kServiceStart); }), expected);

  auto handle = manager.create_service(config("/bin/true"), kServiceChangeConfig);
  handle.delete_service();
  EXPECT_FALSE(std::filesystem::exists(unit()));
  EXPECT_EQ(describe_call([&] { handle.start(); }), expected);
  EXPECT_EQ(describe_call([&] { handle.query_status(); }), expected);
  EXPECT_EQ(describe_call([&] { handle.delete_service(); }), expected);
}

TEST_F(ServiceRecordTest, AServiceFolderThatIsAFileIsRefused) {
  const auto file = dir_.path() / "file";
  testing::write_text(file, "x");
  const ServiceControlManager on_file({file, false, {}}, runner_);
  EXPECT_EQ(describe_call([&] { on_file.open(kScManagerConnect); }),
            "IO error in winapi call: Not a directory (os error 20)");
}

bool wait_for_state(const ServiceHandle& handle, std::uint32_t state) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (handle.query_status().current_state == state) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

TEST_F(ServiceRecordTest, StartRunsTheRecordedCommandLineAndStopEndsIt) {
  const auto marker = dir_.path() / "started by manager";
  const auto script = "echo \"$INVOCATION_ID\" > \"$0\"; exec sleep 30";
  const auto line = quote_windows_arg("/bin/sh") + " -c " + quote_windows_arg(script) + " " +
                    quote_windows_arg(marker.string());
  auto manager = scm_.open(kScManagerConnect | kScManagerCreateService);
  auto handle = manager.create_service(config(line), kServiceChangeConfig);
  EXPECT_EQ(handle.query_status().current_state, kServiceStopped);

  handle.start();
  auto status = handle.query_status();
  EXPECT_EQ(status.current_state, kServiceRunning);
  EXPECT_EQ(status.controls_accepted, kServiceAcceptStop | kServiceAcceptShutdown);
  EXPECT_EQ(describe_call([&] { handle.start(); }),
            "IO error in winapi call: An instance of the service is already running. (os error 1056)");

  // The process sees the id a service manager gives each start.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (read_text(marker).size() < 33 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(read_text(marker).size(), 33u) << read_text(marker);

  EXPECT_EQ(handle.control_stop().current_state, kServiceStopPending);
  EXPECT_TRUE(wait_for_state(handle, kServiceStopped));
  EXPECT_EQ(describe_call([&] { handle.control_stop(); }),
            "IO error in winapi call: The service has not been started. (os error 1062)");

  // Started again after the stop, then deleted while running: the record goes.
  handle.start();
  EXPECT_EQ(handle.query_status().current_state, kServiceRunning);
  handle.control_stop();
  EXPECT_TRUE(wait_for_state(handle, kServiceStopped));
  handle.delete_service();
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "BrimvaleTest.pid"));
}

// Where systemd runs the machine every call goes through systemctl, and a systemctl that
// fails refuses the call.
TEST_F(ServiceRecordTest, WithSystemctlEveryCallGoesThroughTheCommandRunner) {
  const ServiceControlManager systemd({dir_.path(), true, {}}, runner_);
  auto manager = systemd.open(kScManagerConnect | kScManagerCreateService);
  EXPECT_TRUE(manager.uses_systemctl());
  auto handle = manager.create_service(config("/usr/bin/svc --headless"), kServiceChangeConfig);
  runner_.answer({"systemctl", "is-active"}, {3, "inactive\n"});
  EXPECT_EQ(handle.query_status().current_state, kServiceStopped);
  handle.start();
  runner_.answer({"systemctl", "is-active"}, {0, "active\n"});
  EXPECT_EQ(handle.query_status().current_state, kServiceRunning);
  EXPECT_EQ(handle.control_stop().current_state, kServiceStopPending);
  runner_.answer({"systemctl", "stop"}, {5, ""});
  EXPECT_EQ(describe_call([&] { handle.control_stop(); }),
            "IO error in winapi call: systemctl stop --no-block BrimvaleTest.service exited with status 5");
  handle.delete_service();
  using Argv = std::vector<std::string>;
  EXPECT_EQ(runner_.calls(), (std::vector<Argv>{
                                 Argv{"systemctl", "daemon-reload"},
                                 Argv{"systemctl", "enable", "BrimvaleTest.service"},
                                 Argv{"systemctl", "is-active", "BrimvaleTest.service"},
                                 Argv{"systemctl", "is-active", "BrimvaleTest.service"},
                                 Argv{"systemctl", "start", "--no-block", "BrimvaleTest.service"},
                                 Argv{"systemctl", "is-active", "BrimvaleTest.service"},
                                 Argv{"systemctl", "is-active", "BrimvaleTest.service"},
                                 Argv{"systemctl", "stop", "--no-block", "BrimvaleTest.service"},
                                 Argv{"systemctl", "is-active", "BrimvaleTest.service"},
                                 Argv{"systemctl", "stop", "--no-block", "BrimvaleTest.service"},
                                 Argv{"systemctl", "disable", "BrimvaleTest.service"},
                                 Argv{"systemctl", "daemon-reload"},
                             }));
  EXPECT_FALSE(std::filesystem::exists(unit()));
}

TEST(SystemCommandRunner, RunsArgvOnItsPathAndCapturesStandardOutput) {
  SystemCommandRunner runner(Environment{{"PATH", "/usr/bin:/bin"}, {"GREETING", "hello there"}});
  EXPECT_TRUE(runner.available("sh"));
  EXPECT_FALSE(runner.available("no-such-program-here"));
  EXPECT_EQ(runner.run({"sh", "-c", "echo \"$GREETING\"; exit 3"}), (CommandResult{3, "hello there\n"}));
  try {
    runner.run({"no-such-program-here"});
    ADD_FAILURE() << "ran a missing program";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), ENOENT);
  }
}

// Descriptors a process of the service holds that no program it starts may inherit: both
// ends of a pipe connection, a second descriptor of the served end made as the pipe code
// makes one, and a file opened without close-on-exec.
class HeldDescriptors {
 public:
  explicit HeldDescriptors(const std::filesystem::path& run_dir)
      : pipes_(run_dir),
        listener_(pipes_.listen(R"(\\.\pipe\brimvale-test-held)")),
        client_(pipes_.connect(R"(\\.\pipe\brimvale-test-held)")),
        served_(accept_pipe_client(listener_.socket_fd())),
        served_copy_(::dup(served_.get())),
        plain_file_(::open("/dev/null", O_RDONLY)) {}

  // A shell command that prints which of 0-2 and the held descriptors it has open.
  std::string probe() const {
    std::string list = "0 1 2";
    for (int fd : {client_.get(), served_.get(), served_copy_.get(), plain_file_.get()}) {
      EXPECT_GT(fd, 2);
      list += " " + std::to_string(fd);
    }
    return "for fd in " + list + "; do [ -e /proc/self/fd/$fd ] && printf '%s ' $fd; done; true";
  }

 private:
  NamedPipes pipes_;
  NamedPipeListener listener_;
  PipeHandle client_;
  PipeHandle served_;
  UniqueFd served_copy_;
  UniqueFd plain_file_;
};

TEST(SystemCommandRunner, CommandInheritsOnlyTheStandardStreams) {
  TempDir dir;
  const HeldDescriptors held(dir.path() / "run");
  SystemCommandRunner runner(Environment{{"PATH", "/usr/bin:/bin"}});
  EXPECT_EQ(runner.run({"sh", "-c", held.probe()}), (CommandResult{0, "0 1 2 "}));
}

TEST_F(ServiceRecordTest, StartedServiceInheritsOnlyTheStandardStreams) {
  const HeldDescriptors held(dir_.path() / "run");
  const auto marker = dir_.path() / "open descriptors";
  const auto script = "exec > \"$0.part\"; " + held.probe() + "; mv \"$0.part\" \"$0\"; exec sleep 30";
  const auto line = quote_windows_arg("/bin/sh") + " -c " + quote_windows_arg(script) + " " +
                    quote_windows_arg(marker.string());
  auto manager = scm_.open(kScManagerConnect | kScManagerCreateService);
  auto handle = manager.create_service(config(line), kServiceChangeConfig);
  handle.start();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!std::filesystem::exists(marker) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(read_text(marker), "0 1 2 ");
  handle.control_stop();
  EXPECT_TRUE(wait_for_state(handle, kServiceStopped));
  handle.delete_service();
}

TEST_F(ServiceRecordTest, StartOfAMissingProgramFailsAndLeavesItStopped) {
  auto manager = scm_.open(kScManagerConnect | kScManagerCreateService);
  auto handle = manager.create_service(config(quote_windows_arg((dir_.path() / "no such").string())),
                                       kServiceChangeConfig);
  EXPECT_EQ(describe_call([&] { handle.start(); }),
            "IO error in winapi call: No such file or directory (os error 2)");
  EXPECT_EQ(handle.query_status().current_state, kServiceStopped);
}

// ---- dispatcher ----

TEST(ServiceDispatcher, RefusesAProcessNoManagerStarted) {
  try {
    run_service_dispatcher("BrimvaleTest", [](ServiceControl&, std::vector<std::string>) {}, Environment{});
    FAIL() << "dispatcher ran";
  } catch (const WinApiError& e) {
    EXPECT_EQ(e.os_code(), kErrorFailedServiceControllerConnect);
    EXPECT_STREQ(e.what(), "IO error in winapi call");
  }
}

// The environment of a process a service manager started.
const Environment kStartedByAManager{{kInvocationIdEnvVar, "0123456789abcdef0123456789abcdef"}};

// Runs a service main under the dispatcher in a child process (signals go to the whole
// process). The signal is raised before the handler is registered: it must still arrive.
// Exits 0 when the handler saw exactly `expected` once and the dispatcher returned the
// stopped report.
[[noreturn]] void run_service_with_early_signal(int signal_number, std::uint32_t expected) {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::uint32_t> controls;
  std::vector<std::string> seen_args;
  const auto last = run_service_dispatcher("BrimvaleTest", [&](ServiceControl& control, std::vector<std::string> args) {
    seen_args = args;
    ::kill(::getpid(), signal_number);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    control.register_handler("BrimvaleTest", [&](std::uint32_t code, std::uint32_t, const void*) {
      std::lock_guard lock(mutex);
      controls.push_back(code);
      cv.notify_all();
      return kNoError;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    {
      std::lock_guard lock(mutex);
      if (!controls.empty()) std::_Exit(3);  // delivered before the service accepted it
    }
    control.set_status({kServiceWin32OwnProcess, kServiceRunning, kServiceAcceptStop | kServiceAcceptShutdown});
    std::unique_lock lock(mutex);
    if (!cv.wait_for(lock, std::chrono::seconds(10), [&] { return !controls.empty(); })) std::_Exit(4);
    lock.unlock();
    control.set_status({kServiceWin32OwnProcess, kServiceStopped, 0});
  }, kStartedByAManager);
  if (seen_args != std::vector<std::string>{"BrimvaleTest"}) std::_Exit(5);
  if (controls != std::vector<std::uint32_t>{expected}) std::_Exit(6);
  if (last.current_state != kServiceStopped) std::_Exit(7);
  std::_Exit(0);
}

TEST(ServiceDispatcherDeathTest, EarlyTermIsTheStopControl) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(run_service_with_early_signal(SIGTERM, kServiceControlStop), ::testing::ExitedWithCode(0), "");
}

TEST(ServiceDispatcherDeathTest, EarlyInterruptIsTheShutdownControl) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(run_service_with_early_signal(SIGINT, kServiceControlShutdown), ::testing::ExitedWithCode(0), "");
}

[[noreturn]] void run_service_that_reports_nothing() {
  const auto last = run_service_dispatcher("BrimvaleTest", [](ServiceControl& control, std::vector<std::string>) {
    try {
      control.set_status({kServiceWin32OwnProcess, kServiceRunning, kServiceAcceptStop});
    } catch (const WinApiError& e) {
      if (e.os_code() == kErrorInvalidHandle) return;  // no handler registered yet
    }
    std::_Exit(3);
  }, kStartedByAManager);
  // The main returned without a stopped report: the dispatcher still returns.
  std::_Exit(last.current_state == kServiceStartPending ? 0 : 4);
}

TEST(ServiceDispatcherDeathTest, ReturnsWhenTheMainReturnsWithoutReports) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(run_service_that_reports_nothing(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace brimvale::platform
