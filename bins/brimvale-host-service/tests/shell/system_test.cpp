// The real brimvale-host-service binary, run against temporary folders.

#include "../support/host_service_test_support.hpp"

#include "brimvale/testing/stand_in_services.hpp"
#include "brimvale/testing/child_program.hpp"
#include "brimvale/testing/fake_conductor.hpp"
#include "brimvale/conductor_client/client.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#ifndef BRIMVALE_HOST_SERVICE_BIN
#error "BRIMVALE_HOST_SERVICE_BIN must name the program under test"
#endif

namespace brimvale::host_service {
namespace {

using testing::make_temp_dir;
using testing::read_file;
using testing::write_file;
using Clock = std::chrono::steady_clock;

// One run of the program, its standard output and error going to files.
class Program : public ::brimvale::testing::ChildProgram {
 public:
  Program(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
          const std::filesystem::path& dir, const std::string& program = BRIMVALE_HOST_SERVICE_BIN)
      : ChildProgram(with_program(program, args), ::brimvale::testing::ChildOptions{.env = env}, dir) {}

  // True once the program has a handler of its own for `sig` (its caught-signals mask).
  bool catches(int sig) const {
    std::ifstream status("/proc/" + std::to_string(pid()) + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("SigCgt:")) return (std::stoull(line.substr(7), nullptr, 16) >> (sig - 1)) & 1u;
    }
    return false;
  }
  // Waits (bounded) until catches(sig).
  bool wait_until_catches(int sig, std::chrono::milliseconds limit = std::chrono::seconds(15)) const {
    const auto deadline = Clock::now() + limit;
    while (!catches(sig)) {
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }
  std::optional<int> wait(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    return ChildProgram::wait(limit);
  }

 private:
  static std::vector<std::string> with_program(const std::string& program, const std::vector<std::string>& args) {
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }
};

bool wait_for_text(const std::function<std::string()>& read, const std::string& text,
                   std::chrono::milliseconds limit = std::chrono::seconds(15)) {
  const auto deadline = Clock::now() + limit;
  while (read().find(text) == std::string::npos) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The log's lines without time stamps.
std::vector<std::string> untimed_lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const auto line = text.substr(start, end - start);
    out.push_back(line.substr(line.find(' ') + 1));
    start = end + 1;
  }
  return out;
}

// Index of the first line containing `text` at or after `from`; npos when none.
std::size_t find_line(const std::vector<std::string>& lines, const std::string& text, std::size_t from = 0) {
  for (std::size_t i = from; i < lines.size(); ++i) {
    if (lines[i].find(text) != std::string::npos) return i;
  }
  return std::string::npos;
}

// The program as it ships, with its media module, in a folder of its own below `root`; the
// companions the build puts beside it stay out. Started from the build folder, the service's
// desk supervisor would start the desk built there as the console user, whose environment
// names none of the test's folders: the desk's log would land in the machine's program data.
std::filesystem::path installed_service(const std::filesystem::path& root) {
  const std::filesystem::path built = BRIMVALE_HOST_SERVICE_BIN;
  const std::filesystem::path bin = root / "bin";
  std::filesystem::create_directories(bin);
  std::filesystem::copy_file(built, bin / built.filename());
  const std::filesystem::path module = built.parent_path() / "libbrimvale_service_media.so";
  if (std::filesystem::exists(module)) std::filesystem::copy_file(module, bin / module.filename());
  return bin / built.filename();
}

class HostServiceProgram : public ::testing::Test {
 protected:
  ~HostServiceProgram() override {
    std::error_code ec;
    ::brimvale::testing::stop_stand_in_services(root_);
    std::filesystem::remove_all(root_, ec);
  }
  // Runs the installed program, or `program`.
  Program run(const std::vector<std::string>& args, std::map<std::string, std::string> extra = {},
              const std::string& program = {}) {
    auto env = env_;
    for (auto& [k, v] : extra) env[k] = v;
    return Program(args, env, root_, program.empty() ? program_.string() : program);
  }
  std::string service_log() const { return read_file(root_ / "programdata" / "Brimvale" / "service.log"); }

  std::filesystem::path root_ = make_temp_dir();
  std::filesystem::path program_ = installed_service(root_);
  std::map<std::string, std::string> env_{
      {"BRIMVALE_PROGRAM_DATA", (root_ / "programdata").string()},
      {"BRIMVALE_REGISTRY", (root_ / "registry.json").string()},
      {"BRIMVALE_RUN_DIR", (root_ / "run").string()},
      {"BRIMVALE_SERVICE_DIR", (root_ / "units").string()},
      {"NO_COLOR", "1"},
  };
};

TEST_F(HostServiceProgram, HelpVersionAndRefusals) {
  auto help = run({"--help"});
  EXPECT_EQ(help.wait(), 0);
  EXPECT_TRUE(help.out().starts_with("Brimvale host service\n\nUsage: brimvale-host-service [OPTIONS] [COMMAND]\n"));
  auto version = run({"--version"});
  EXPECT_EQ(version.wait(), 0);
  EXPECT_EQ(version.out(), "brimvale-host-service 0.7.7\n");
  auto refused = run({"debug", "--smoke-secs", "1.5"});
  EXPECT_EQ(refused.wait(), 2);
  EXPECT_EQ(refused.out(), "");
  EXPECT_TRUE(refused.err().starts_with("error: invalid value '1.5' for '--smoke-secs <SMOKE_SECS>'"));
}

TEST_F(HostServiceProgram, WithoutASubcommandFromAConsoleItRefusesToRun) {
  auto p = run({});
  EXPECT_EQ(p.wait(), 1);
  EXPECT_EQ(p.out(), "");
  EXPECT_EQ(p.err(), "Error: service_dispatcher::start: IO error in winapi call\n");
}

TEST_F(HostServiceProgram, InstallStartStopUninstall) {
  std::filesystem::create_directories(root_ / "units");
  auto install = run({"install", "--use-capture-agent"});
  ASSERT_EQ(install.wait(), 0) << install.err();
  const auto installed = untimed_lines(install.out());
  ASSERT_EQ(installed.size(), 3u) << install.out();
  EXPECT_EQ(installed[0], std::string(" INFO brimvale_host_service::win: registering service exe=\"") +
                              program_.string() + "\" headless=false");
  EXPECT_EQ(install.out().substr(install.out().find('\n') + 1),
            "Installed service 'BrimvaleHost'.\nStart it with: brimvale-host-service start (or via Services.msc)\n");
  const auto unit = read_file(root_ / "units" / "BrimvaleHost.service");
  EXPECT_NE(unit.find(std::string("X-Brimvale-CommandLine=") + program_.string() + " --use-capture-agent\n"),
            std::string::npos)
      << unit;

  auto again = run({"install", "--headless"});
  ASSERT_EQ(again.wait(), 0);
  EXPECT_NE(again.out().find("Service 'BrimvaleHost' is already installed."), std::string::npos);
  EXPECT_EQ(read_file(root_ / "units" / "BrimvaleHost.service"), unit);

  auto start = run({"start"});
  ASSERT_EQ(start.wait(), 0) << start.err();
  EXPECT_EQ(start.out(), "Service 'BrimvaleHost' started.\n");
  ASSERT_TRUE(wait_for_text([&] { return service_log(); }, "entering main loop")) << service_log();

  auto stop = run({"stop"});
  ASSERT_EQ(stop.wait(), 0) << stop.err();
  EXPECT_EQ(stop.out(), "Service 'BrimvaleHost' stop requested.\n");
  ASSERT_TRUE(wait_for_text([&] { return service_log(); }, "state=Stopped")) << service_log();

  // The service log of that run, in order.
  const auto lines = untimed_lines(service_log());
  std::size_t at = 0;
  for (const auto* expected : {
           " INFO brimvale_host_service::win: service_main entered headless=false args_count=1",
           " INFO brimvale_platform::service_manager: service status reported state=Running controls_accepted=5",
           " INFO brimvale_host_service::win: service started; entering main loop headless=false "
           "spawn_mode=CaptureAgentBroker",
           " INFO brimvale_host_service::win: shutdown requested",
           " INFO brimvale_host_service::win: main loop exited result=Ok(())",
           " INFO brimvale_platform::service_manager: service status reported state=Stopped controls_accepted=0 "
           "win32_exit_code=0",
       }) {
    at = find_line(lines, expected, at);
    ASSERT_NE(at, std::string::npos) << expected << "\n" << service_log();
  }
  for (const auto& line : lines) EXPECT_EQ(line.find("didn't exit"), std::string::npos) << line;

  // Stopped now: a second stop is refused with the operating system's error.
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  for (;;) {
    auto again_stop = run({"stop"});
    const auto status = again_stop.wait();
    if (status == 1) {
      EXPECT_EQ(again_stop.err(), "Error: IO error in winapi call\n\nCaused by:\n    The service has not been started. "
                                  "(os error 1062)\n");
      break;
    }
    ASSERT_LT(Clock::now(), deadline) << "the service did not stop";
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  auto uninstall = run({"uninstall"});
  ASSERT_EQ(uninstall.wait(), 0) << uninstall.err();
  EXPECT_EQ(uninstall.out(), "Uninstalled service 'BrimvaleHost'.\n");
  auto gone = run({"start"});
  EXPECT_EQ(gone.wait(), 1);
  EXPECT_EQ(gone.err(), "Error: IO error in winapi call\n\nCaused by:\n    The specified service does not exist as an "
                        "installed service. (os error 1060)\n");
}

// A datagram socket standing in for systemd's notification socket.
class NotifySocket {
 public:
  explicit NotifySocket(std::filesystem::path path) : path_(std::move(path)) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  }
  ~NotifySocket() { ::close(fd_); }
  std::string received() {
    char buf[512];
    for (;;) {
      const auto n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      text_.append(buf, static_cast<std::size_t>(n)).append("|");
    }
    return text_;
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
  std::string text_;
};

TEST_F(HostServiceProgram, TermDuringTheRegistryBootstrapStillStopsCleanly) {
  brimvale::testing::FakeConductor conductor;
  conductor.script("/api/v1/install/exchange",
                   {.status = 503, .body = R"({"error":"busy"})", .delay = std::chrono::milliseconds(1500)});
  write_file(root_ / "registry.json",
             R"({"HKLM\\Software\\Brimvale\\Install": {"InstallToken": {"type": "REG_SZ", "data": "tok-1"},)"
             R"( "ConductorUrl": {"type": "REG_SZ", "data": ")" +
                 conductor.base_url() + R"("}}})");
  NotifySocket notify(root_ / "notify.sock");
  auto service = run({"--headless"}, {{"INVOCATION_ID", "0123456789abcdef0123456789abcdef"},
                                      {"NOTIFY_SOCKET", notify.path().string()},
                                      {"BRIMVALE_LOG", "info,brimvale_host_service::win=debug"}});
  ASSERT_TRUE(wait_for_text([&] { return service_log(); }, "exchanging install_token")) << service_log();
  EXPECT_EQ(notify.received(), "READY=1\nSTATUS=running|");
  service.signal(SIGTERM);
  EXPECT_EQ(service.wait(), 0) << service.err();
  EXPECT_EQ(notify.received(), "READY=1\nSTATUS=running|STOPPING=1\nSTATUS=stopped|");

  // The bootstrap ran to its end, every task started, then the shutdown came at once.
  const auto lines = untimed_lines(service_log());
  const auto failed = find_line(lines, "registry install exchange failed");
  const auto session = find_line(lines, "headless session task started (in-process capture; input via agent if present)");
  const auto requested = find_line(lines, "shutdown requested");
  const auto exited = find_line(lines, "main loop exited result=Ok(())");
  ASSERT_NE(failed, std::string::npos) << service_log();
  ASSERT_NE(requested, std::string::npos) << service_log();
  ASSERT_NE(exited, std::string::npos) << service_log();
  EXPECT_LT(failed, requested);
  EXPECT_LT(requested, exited);
  EXPECT_NE(session, std::string::npos) << service_log();
  EXPECT_EQ(find_line(lines, "supervise_desk_app"), std::string::npos);  // headless
  EXPECT_EQ(find_line(lines, "didn't exit"), std::string::npos);
}

TEST_F(HostServiceProgram, ServiceLogIsAppendedToNeverTruncated) {
  std::filesystem::create_directories(root_ / "programdata" / "Brimvale");
  write_file(root_ / "programdata" / "Brimvale" / "service.log", "an earlier line\n");
  auto service = run({}, {{"INVOCATION_ID", "0123456789abcdef0123456789abcdef"}});
  ASSERT_TRUE(wait_for_text([&] { return service_log(); }, "entering main loop")) << service_log();
  service.signal(SIGTERM);
  EXPECT_EQ(service.wait(), 0);
  EXPECT_TRUE(service_log().starts_with("an earlier line\n")) << service_log();
  EXPECT_NE(service_log().find("main loop exited"), std::string::npos);
  EXPECT_EQ(service.out(), "");
}

TEST_F(HostServiceProgram, ServiceLogFallsBackToTheConsoleWhenItsFolderCannotBeMade) {
  write_file(root_ / "not a folder", "x");
  auto service = run({}, {{"INVOCATION_ID", "0123456789abcdef0123456789abcdef"},
                          {"BRIMVALE_PROGRAM_DATA", (root_ / "not a folder").string()}});
  ASSERT_TRUE(wait_for_text([&] { return service.out(); }, "entering main loop")) << service.out() << service.err();
  service.signal(SIGTERM);
  EXPECT_EQ(service.wait(), 0);
  const auto lines = untimed_lines(service.out());
  EXPECT_EQ(lines.front(), " INFO brimvale_host_service::win: service_main entered headless=false args_count=1");
  EXPECT_NE(find_line(lines, "main loop exited result=Ok(())"), std::string::npos) << service.out();
  EXPECT_EQ(service.err(), "");  // the failure itself is not reported
}

TEST_F(HostServiceProgram, DebugRunsInTheForegroundUntilCtrlC) {
  auto debug = run({"debug"}, {{"BRIMVALE_LOG", "info,brimvale_host_service::win=debug"}});
  ASSERT_TRUE(wait_for_text([&] { return debug.out(); }, "session task started")) << debug.out() << debug.err();
  // The listener is installed right after the last task has been started; until then a
  // SIGINT would end the program unhandled.
  ASSERT_TRUE(debug.wait_until_catches(SIGINT)) << "no SIGINT listener";
  debug.signal(SIGINT);
  EXPECT_EQ(debug.wait(), 0) << debug.err();
  const auto lines = untimed_lines(debug.out());
  EXPECT_EQ(lines.front(), " INFO brimvale_host_service::win: running in foreground (debug mode); Ctrl-C to stop "
                           "spawn_mode=Disabled headless=false");
  const auto requested = find_line(lines, " INFO brimvale_host_service::win: shutdown requested");
  ASSERT_NE(requested, std::string::npos) << debug.out();
  EXPECT_NE(find_line(lines, " INFO brimvale_host_service::win: clean exit", requested), std::string::npos);
  EXPECT_EQ(find_line(lines, "supervise_agent"), std::string::npos);  // no agent spawning without --spawn-agent
  EXPECT_EQ(debug.err(), "");
}

// A run of the test's service starts no desk of the build folder as the console user (who has
// none of the test's folders): beside the installed program there is none.
TEST_F(HostServiceProgram, TheDeskSupervisorFindsNoDeskOfTheBuildFolder) {
  auto debug = run({"debug"});
  EXPECT_TRUE(wait_for_text([&] { return debug.out(); },
                            "brimvale-desk supervisor: brimvale-desk.exe not found; supervisor disabled"))
      << debug.out();
  ASSERT_TRUE(debug.wait_until_catches(SIGINT)) << "no SIGINT listener";
  debug.signal(SIGINT);
  EXPECT_EQ(debug.wait(), 0) << debug.err();
  EXPECT_EQ(debug.out().find("spawned brimvale-desk"), std::string::npos) << debug.out();
}

// What the media module brings with it (FFmpeg and the codecs beneath it), and what reading an
// update package would: none of it belongs in a service at rest.
constexpr const char* kNotAtRest[] = {"libbrimvale_service_media.so", "libavcodec.so", "libavutil.so",
                                      "libswscale.so", "libx264.so", "libx265.so", "libarchive.so",
                                      "libxml2.so", "libicuuc.so"};
constexpr const char* kMediaModule[] = {"libbrimvale_service_media.so"};
// What the encoder report's probe loads with FFmpeg and the loader never lets go of, even after
// the module is unloaded.
constexpr const char* kFFmpegAndBeneath[] = {"libavcodec.so", "libavutil.so", "libx264.so", "libx265.so",
                                             "libglib-2.0.so", "libgobject-2.0.so"};

// Which of `names` (file names up to their version) the process maps now.
std::vector<std::string> mapped_of(pid_t pid, std::span<const char* const> names) {
  std::set<std::string> seen;
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  for (std::string line; std::getline(maps, line);) {
    const auto slash = line.rfind('/');
    if (slash == std::string::npos) continue;
    const std::string file = line.substr(slash + 1);
    for (const char* name : names) {
      if (file.starts_with(name)) seen.insert(name);
    }
  }
  return {seen.begin(), seen.end()};
}

// An installation whose install token the loopback conductor exchanges for a device credential,
// and whose heartbeats it takes.
void enrol_with(brimvale::testing::FakeConductor& conductor, const std::filesystem::path& registry) {
  conductor.script("/api/v1/install/exchange",
                   {.body = R"({"device":{"id":"dev-1","public_id":"123 456 789","public_id_raw":"123456789",)"
                            R"("display_name":"PC1"},"deployment":{"id":"dep-1","name":"Main"},)"
                            R"("organization":{"id":"org-1","name":"Acme"},"credential":"cred-xyz"})"});
  conductor.script(std::string(conductor_client::kHeartbeatPath), {.body = ""});
  write_file(registry, R"({"HKLM\\Software\\Brimvale\\Install": {"InstallToken": {"type": "REG_SZ", "data": "tok-1"},)"
                       R"( "ConductorUrl": {"type": "REG_SZ", "data": ")" +
                           conductor.base_url() + R"("}}})");
}

// The body of the first heartbeat after the first `skip` requests; nullopt when none came.
std::optional<std::string> next_heartbeat(const brimvale::testing::FakeConductor& conductor, std::size_t skip = 0) {
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  while (Clock::now() < deadline) {
    const auto requests = conductor.requests();
    for (std::size_t i = skip; i < requests.size(); ++i) {
      if (requests[i].path == conductor_client::kHeartbeatPath) return requests[i].body;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::nullopt;
}

TEST_F(HostServiceProgram, AtRestItHoldsNoMediaLibraries) {
  auto debug = run({"debug"}, {{"BRIMVALE_LOG", "info,brimvale_host_service::win=debug"}});
  ASSERT_TRUE(wait_for_text([&] { return debug.out(); }, "session task started")) << debug.out() << debug.err();
  // Every task has started once the SIGINT listener is there (it comes last).
  ASSERT_TRUE(debug.wait_until_catches(SIGINT)) << "no SIGINT listener";
  EXPECT_EQ(mapped_of(debug.pid(), kNotAtRest), std::vector<std::string>{});
  debug.signal(SIGINT);
  EXPECT_EQ(debug.wait(), 0) << debug.err();
}

TEST_F(HostServiceProgram, TheFirstHeartbeatCarriesTheEncoderReportFromTheMediaModule) {
  brimvale::testing::FakeConductor conductor;
  enrol_with(conductor, root_ / "registry.json");
  auto service = run({"debug"});
  const auto beat = next_heartbeat(conductor);
  ASSERT_TRUE(beat.has_value()) << service.out();
  EXPECT_NE(beat->find(R"("encoder_diag":{)"), std::string::npos) << *beat;
  EXPECT_NE(beat->find(R"("name":"libx264","opened":true)"), std::string::npos) << *beat;
  EXPECT_NE(beat->find(R"("selected":"libx264")"), std::string::npos) << *beat;
  // The module is let go once the report is made.
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (!mapped_of(service.pid(), kMediaModule).empty()) {
    ASSERT_LT(Clock::now(), deadline) << "the media module stays loaded";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // And nothing the probe needed stays behind in the service.
  EXPECT_EQ(mapped_of(service.pid(), kFFmpegAndBeneath), std::vector<std::string>{});
  EXPECT_EQ(service.out().find("compute failed"), std::string::npos) << service.out();
  service.signal(SIGINT);
  EXPECT_EQ(service.wait(), 0) << service.err();
}

TEST_F(HostServiceProgram, WithoutATrustedMediaModuleTheHeartbeatGoesWithoutTheReport) {
  brimvale::testing::FakeConductor conductor;
  enrol_with(conductor, root_ / "registry.json");
  const std::filesystem::path built_module =
      std::filesystem::path(BRIMVALE_HOST_SERVICE_BIN).parent_path() / "libbrimvale_service_media.so";
  struct Case {
    std::string what;
    std::optional<mode_t> module_mode;  // none: no module beside the program
    std::string failure;                // after "module <path>" or "loading the module <path>"
  };
  const std::vector<Case> cases{
      {"missing", std::nullopt, "loading the module {}: No such file or directory (os error 2)"},
      {"writable by others", 0646, "module {} is writable by other accounts (mode 0646); refusing to load it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The program alone (or with that module) in a folder of its own.
    const auto bin = root_ / ("bin-" + std::to_string(&c - cases.data()));
    std::filesystem::create_directories(bin);
    std::filesystem::copy_file(BRIMVALE_HOST_SERVICE_BIN, bin / "brimvale-host-service");
    const auto module = bin / "libbrimvale_service_media.so";
    if (c.module_mode) {
      std::filesystem::copy_file(built_module, module);
      ::chmod(module.c_str(), *c.module_mode);
    }
    std::filesystem::remove_all(root_ / "programdata");
    const auto before = conductor.request_count();
    auto service = run({"debug"}, {}, (bin / "brimvale-host-service").string());
    const auto beat = next_heartbeat(conductor, before);
    ASSERT_TRUE(beat.has_value()) << service.out();
    EXPECT_EQ(beat->find("encoder_diag"), std::string::npos) << *beat;
    std::string failure = c.failure;
    failure.replace(failure.find("{}"), 2, module.string());
    const auto lines = untimed_lines(service.out());
    EXPECT_NE(find_line(lines, " WARN brimvale_host_service::win::heartbeat: heartbeat: encoder diagnostics compute "
                               "failed error=load the media module: " + failure),
              std::string::npos)
        << service.out();
    service.signal(SIGINT);
    EXPECT_EQ(service.wait(), 0) << service.err();
  }
}

}  // namespace
}  // namespace brimvale::host_service
