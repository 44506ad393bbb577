// The updater bootstrap against a real service-manager stand-in in a temporary folder: the
// shipped and installed updaters are copies of a real program whose version notes the test
// sets, the service really starts and stops, and the named mutex is really held.

#include "win/updater_bootstrap/updater_bootstrap.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "brimvale/base/error.hpp"
#include "brimvale/logging/logging.hpp"
#include "brimvale/platform/host.hpp"
#include "brimvale/platform/named_mutex.hpp"
#include "brimvale/runtime/runtime.hpp"
#include "brimvale/testing/other_account.hpp"
#include "brimvale/testing/temp_dir.hpp"

namespace brimvale::host_service::win::updater_bootstrap {
namespace {

namespace fs = std::filesystem;
using platform::FileVersion;

std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void write_bytes(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Copies the probe program to `target` with its version note set to `version`. The note is
// found by its header bytes (owner size 9, descriptor size 8, type 1, "Brimvale").
void write_program(const fs::path& target, FileVersion version) {
  std::string bytes = read_bytes(BRIMVALE_LAUNCH_PROBE);
  const std::string header("\x09\0\0\0\x08\0\0\0\x01\0\0\0Brimvale\0\0\0\0", 24);
  const auto at = bytes.find(header);
  ASSERT_NE(at, std::string::npos) << "the probe carries no version note";
  ASSERT_EQ(bytes.find(header, at + 1), std::string::npos) << "two version notes";
  const std::uint16_t numbers[4] = {version.major, version.minor, version.build, version.revision};
  std::memcpy(bytes.data() + at + header.size(), numbers, sizeof numbers);
  fs::create_directories(target.parent_path());
  write_bytes(target, bytes);
  fs::permissions(target, fs::perms(0755));
}

constexpr FileVersion kV077{0, 7, 7, 0};
constexpr FileVersion kV078{0, 7, 8, 0};
constexpr FileVersion kV079{0, 7, 9, 0};
constexpr FileVersion kV0710{0, 7, 10, 0};

class UpdaterBootstrapTest : public ::testing::Test {
 protected:
  UpdaterBootstrapTest() {
    fs::create_directories(host_.folders().service_dir);
    env_.host = &host_;
    env_.own_exe = [this] { return service_dir() / "brimvale-host-service"; };
    env_.sleep = [this](std::chrono::milliseconds pause) {
      sleeps_.push_back(pause);
      clock_->advance(pause);
    };
  }
  ~UpdaterBootstrapTest() override { remove_updater(); }

  // The started updater is a real process: stopped, then its record and folder go.
  void remove_updater() {
    try {
      auto service = open_service();
      if (service.query_status().current_state == platform::kServiceRunning) {
        service.control_stop();
        wait_for_state(platform::kServiceStopped);
      }
      service.delete_service();
    } catch (const std::exception&) {
    }
    std::error_code ec;
    fs::remove_all(updater_dir(), ec);
  }

  static platform::HostParts parts(const fs::path& root) {
    platform::HostParts p;
    p.folders = platform::Folders::under(root);
    p.environment.set("PATH", "/usr/bin:/bin");
    return p;
  }

  fs::path service_dir() const { return dir_.path() / "service"; }
  fs::path shipped() const { return service_dir() / "updater" / "brimvale-updater"; }
  fs::path updater_dir() const { return *host_.folders().program_data / "Brimvale" / "Updater"; }
  fs::path installed() const { return updater_dir() / "bin" / "brimvale-updater"; }

  void ship(FileVersion version, bool with_companion = true) {
    write_program(shipped(), version);
    if (with_companion) write_program(service_dir() / "updater" / "brimvale-update-progress", version);
  }

  platform::ServiceHandle open_service() {
    return host_.services()
        .open(platform::kScManagerConnect)
        .open_service(kUpdaterServiceName, platform::kServiceQueryStatus | platform::kServiceStop | platform::kDelete);
  }
  // Bounded wait for the stand-in's view of a process that is ending.
  void wait_for_state(std::uint32_t state) {
    auto service = open_service();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (service.query_status().current_state != state && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(service.query_status().current_state, state);
  }
  void stop_updater() {
    open_service().control_stop();
    wait_for_state(platform::kServiceStopped);
  }

  // The task's whole run, and the lines it logged (messages with their fields).
  std::vector<std::string> run_task() {
    log::CaptureLogs capture;
    runtime::Runtime rt(1);
    rt.block_on(updater_bootstrap_task(rt.blocking_pool(), env_));
    std::vector<std::string> out;
    for (const auto& line : capture.lines()) {
      const auto at = line.find(std::string(kUpdaterBootstrapLogTarget) + ": ");
      if (at != std::string::npos) out.push_back(line.substr(at + kUpdaterBootstrapLogTarget.size() + 2));
    }
    return out;
  }

  testing::TempDir dir_;
  std::shared_ptr<platform::ManualClock> clock_ = std::make_shared<platform::ManualClock>();
  platform::Host host_{[this] {
    auto p = parts(dir_.path());
    p.clock = clock_;
    return p;
  }()};
  BootstrapEnv env_;
  std::vector<std::chrono::milliseconds> sleeps_;
};

bool has_line(const std::vector<std::string>& lines, const std::string& start) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(start, 0) == 0; });
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

TEST_F(UpdaterBootstrapTest, FirstRunRegistersAndStartsThenASecondRunOnlyFinishes) {
  ship(kV077);
  const auto first = run_task();
  ASSERT_FALSE(first.empty());
  EXPECT_TRUE(has_line(first, "BrimvaleUpdater not registered; installing bundled=\"" + shipped().string() +
                                  "\" runtime=\"" + installed().string() + "\""))
      << joined(first);
  EXPECT_TRUE(has_line(first, "copied companion binary name=\"brimvale-update-progress\"")) << joined(first);
  EXPECT_EQ(first[first.size() - 2], "updater service registered + started") << joined(first);
  EXPECT_EQ(first.back(), "updater bootstrap finished");

  // Copied, locked down, registered as the installation ships it, running.
  EXPECT_EQ(read_bytes(installed()), read_bytes(shipped()));
  EXPECT_TRUE(fs::exists(installed().parent_path() / "brimvale-update-progress"));
  for (const auto& folder : {updater_dir(), installed().parent_path()}) {
    struct stat st {};
    ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(st.st_mode & 022, 0u) << folder;
  }
  auto service = host_.services().open(platform::kScManagerConnect).open_service(kUpdaterServiceName, 0);
  const auto config = service.query_config();
  EXPECT_EQ(config.display_name, "Brimvale Updater");
  EXPECT_EQ(config.command_line, platform::quote_windows_arg(installed().string()));
  EXPECT_EQ(config.start_type, platform::kServiceAutoStart);
  EXPECT_EQ(config.description, kUpdaterDescription);
  EXPECT_EQ(config.description.size(), 193u);
  EXPECT_EQ(service.query_status().current_state, platform::kServiceRunning);
  EXPECT_EQ(query_updater_service_running(host_), std::optional<bool>(true));

  EXPECT_EQ(run_task(), std::vector<std::string>{"updater bootstrap finished"});
}

TEST_F(UpdaterBootstrapTest, RegisteredUpdaterByWhatTheRunFinds) {
  struct Case {
    const char* name;
    FileVersion shipped;
    std::optional<FileVersion> installed;  // none: the installed program is missing
    bool running;
    std::vector<std::string> lines;  // in this order, among others
    FileVersion installed_after;
  };
  const std::vector<Case> cases = {
      {"missing, stopped",
       kV078,
       std::nullopt,
       false,
       {"updater service registered but binary missing; restoring", "copied companion binary",
        "updater service is stopped; starting it"},
       kV078},
      {"newer, stopped",
       kV078,
       kV077,
       false,
       {"refreshing updater binary bundled=(0, 7, 8, 0) installed=(0, 7, 7, 0)", "updater binary refreshed",
        "updater service is stopped; starting it"},
       kV078},
      {"newer, running",
       kV078,
       kV077,
       true,
       {"newer updater bundled but service is not Stopped; deferring swap to a Stopped window "
        "bundled=(0, 7, 8, 0) installed=(0, 7, 7, 0) state=Running"},
       kV077},
      {"numbers not text",
       kV0710,
       kV079,
       false,
       {"refreshing updater binary bundled=(0, 7, 10, 0) installed=(0, 7, 9, 0)", "updater binary refreshed"},
       kV0710},
      {"older shipped", kV079, kV0710, false, {"updater service is stopped; starting it"}, kV0710},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    remove_updater();
    ship(kV077);
    run_task();  // registered and running
    stop_updater();
    ship(c.shipped);
    if (c.installed) {
      write_program(installed(), *c.installed);
    } else {
      fs::remove(installed());
    }
    if (c.running) open_service().start();

    const auto lines = run_task();
    auto from = lines.begin();
    for (const auto& expected : c.lines) {
      from = std::find_if(from, lines.end(), [&](const std::string& l) { return l.rfind(expected, 0) == 0; });
      ASSERT_NE(from, lines.end()) << "missing \"" << expected << "\" in\n" << joined(lines);
    }
    EXPECT_EQ(lines.back(), "updater bootstrap finished");
    EXPECT_FALSE(has_line(lines, "refreshing") && c.running);
    EXPECT_EQ(platform::read_file_version(installed()), c.installed_after);
    EXPECT_EQ(open_service().query_status().current_state, platform::kServiceRunning);
  }
}

TEST_F(UpdaterBootstrapTest, InstalledUpdaterWithoutVersionDefersTheRefreshAndStillStarts) {
  ship(kV077);
  run_task();
  stop_updater();
  write_bytes(installed(), "#!/bin/sh\nexec sleep 1000\n");
  const auto lines = run_task();
  const std::string path = installed().string();
  EXPECT_TRUE(has_line(lines, "updater binary refresh deferred; will retry next heartbeat error=get_file_version " +
                                  path + ": GetFileVersionInfoSizeW returned 0 for " + path + "; no version resource"))
      << joined(lines);
  EXPECT_TRUE(has_line(lines, "updater service is stopped; starting it")) << joined(lines);
}

TEST_F(UpdaterBootstrapTest, HeldMutexEndsTheRunAndChangesNothing) {
  EXPECT_EQ(kUpdaterLockWait, std::chrono::milliseconds(5'000));
  ship(kV077);
  auto held =
      platform::NamedMutexLock::acquire(host_.folders().run_dir, kUpdaterLockName, std::chrono::milliseconds(0));
  ASSERT_TRUE(held.held());
  env_.lock_wait = std::chrono::milliseconds(20);
  try {
    ensure_updater_service(env_);
    FAIL() << "ran without the lock";
  } catch (const std::exception& e) {
    EXPECT_EQ(describe(e), "acquire updater lock: timed out waiting for Global\\BrimvaleUpdaterLock");
  }
  EXPECT_FALSE(fs::exists(updater_dir()));
  EXPECT_EQ(query_updater_service_running(host_), std::nullopt);
  const auto lines = run_task();
  EXPECT_EQ(lines, std::vector<std::string>{"updater bootstrap failed (non-fatal) error=acquire updater lock: timed "
                                            "out waiting for Global\\BrimvaleUpdaterLock"});
  held.release();
  EXPECT_EQ(run_task().back(), "updater bootstrap finished");
}

TEST_F(UpdaterBootstrapTest, EarlyFailuresEndTheRunBeforeAnythingIsCopied) {
  // No shipped updater.
  try {
    ensure_updater_service(env_);
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_EQ(describe(e), "bundled updater not found at " + shipped().string() + "; the MSI is incomplete");
  }
  // An executable without a folder.
  ship(kV077);
  auto bare = env_;
  bare.own_exe = [] { return fs::path("brimvale-host-service"); };
  EXPECT_THROW(
      {
        try {
          ensure_updater_service(bare);
        } catch (const Error& e) {
          EXPECT_STREQ(e.what(), "current_exe has no parent dir — running from C:\\?");
          throw;
        }
      },
      Error);
  // A service record the manager cannot read is not "not registered".
  const fs::path unit = host_.folders().service_dir / (std::string(kUpdaterServiceName) + ".service");
  fs::create_symlink(unit, unit);  // a record that cannot be looked at (a link to itself)
  try {
    ensure_updater_service(env_);
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_EQ(error_chain(e).front(), "open_service") << describe(e);
  }
  EXPECT_FALSE(fs::exists(installed()));
}

TEST_F(UpdaterBootstrapTest, UpdaterFolderOpenToOthersIsLockedDownOrRefused) {
  ship(kV077);
  fs::create_directories(installed().parent_path());
  fs::permissions(updater_dir(), fs::perms(0777));
  fs::create_directories(updater_dir() / "logs");
  fs::permissions(updater_dir() / "logs", fs::perms(0777));
  run_task();
  struct stat st {};
  ASSERT_EQ(::lstat(updater_dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(::lstat((updater_dir() / "logs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_TRUE(fs::exists(installed()));
}

TEST_F(UpdaterBootstrapTest, UpdaterFolderThatCannotBeLockedDownIsRefusedBeforeAnyCopy) {
  ship(kV077);
  // The updater folder is a link to a folder elsewhere: the lock-down does not follow it, and
  // the run refuses to put the updater there.
  const fs::path elsewhere = dir_.path() / "elsewhere";
  fs::create_directories(elsewhere / "bin");
  fs::create_directories(updater_dir().parent_path());
  fs::create_directory_symlink(elsewhere, updater_dir());
  const auto lines = run_task();
  ASSERT_EQ(lines.size(), 2u) << joined(lines);
  EXPECT_EQ(lines[0].rfind("BrimvaleUpdater not registered; installing", 0), 0u);
  EXPECT_EQ(lines[1], "updater bootstrap failed (non-fatal) error=updater folder " + updater_dir().string() +
                          " is a symbolic link; refusing to use it");
  EXPECT_FALSE(fs::exists(elsewhere / "bin" / "brimvale-updater"));
  EXPECT_EQ(query_updater_service_running(host_), std::nullopt);
}

// ---- program-data folders and the copied program, against another account ----

// Any folder the service and the updater use under program data that another account owns
// (made there before the first start, or by that account inside a folder it owns) ends the run
// before anything is copied, registered or started, naming the folder and its owner.
TEST_F(UpdaterBootstrapTest, AFolderOfAnotherAccountEndsTheRunBeforeAnyCopy) {
  if (!testing::can_act_as_other_account()) GTEST_SKIP() << "needs root to act as another account";
  const fs::path brimvale = updater_dir().parent_path();
  fs::permissions(dir_.path(), fs::perms(0755));  // the other account reaches its folders
  for (const fs::path& owned_by_other : {brimvale, updater_dir(), updater_dir() / "bin", updater_dir() / "cache",
                                         updater_dir() / "logs"}) {
    SCOPED_TRACE(owned_by_other.string());
    remove_updater();
    std::error_code ec;
    fs::remove_all(brimvale, ec);
    ship(kV077);
    // Everything above the other account's folder is the service's; the other account makes
    // its folder and everything below it.
    fs::create_directories(owned_by_other.parent_path());
    fs::permissions(owned_by_other.parent_path(), fs::perms(0777));
    const int made = testing::run_as_other_account([&] {
      std::error_code mk;
      fs::create_directories(owned_by_other / "x", mk);
      if (owned_by_other != updater_dir() / "bin" && owned_by_other.filename() != "cache" &&
          owned_by_other.filename() != "logs") {
        fs::create_directories(updater_dir() / "bin", mk);
        fs::create_directories(updater_dir() / "cache", mk);
        fs::create_directories(updater_dir() / "logs", mk);
      }
      return mk ? 1 : 0;
    });
    ASSERT_EQ(made, 0);
    fs::permissions(owned_by_other.parent_path(), fs::perms(0755));

    const auto lines = run_task();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), fmt::format("updater bootstrap failed (non-fatal) error=updater folder {} belongs to "
                                        "another account (uid {}); refusing to use it",
                                        owned_by_other.string(), testing::kOtherAccountUid))
        << joined(lines);
    EXPECT_FALSE(fs::exists(installed()));
    EXPECT_EQ(query_updater_service_running(host_), std::nullopt);  // never registered
    struct stat st {};
    ASSERT_EQ(::lstat(owned_by_other.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, testing::kOtherAccountUid);  // refused as found, not taken over
  }
}

// A program-data folder that is a link is refused as one, whatever it points at.
TEST_F(UpdaterBootstrapTest, AProgramDataFolderThatIsALinkIsRefused) {
  ship(kV077);
  const fs::path elsewhere = dir_.path() / "elsewhere";
  fs::create_directories(elsewhere);
  fs::create_directories(*host_.folders().program_data);
  fs::create_directory_symlink(elsewhere, updater_dir().parent_path());
  const auto lines = run_task();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "updater bootstrap failed (non-fatal) error=updater folder " +
                              updater_dir().parent_path().string() + " is a symbolic link; refusing to use it")
      << joined(lines);
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

// The copied program another account owns, or may write, is not the one the service
// installed, whatever its version: it is not started, the run logs an error naming it and its
// owner, and the shipped program replaces it before the start.
TEST_F(UpdaterBootstrapTest, ACopiedProgramThatIsNotTheServicesIsReplacedBeforeItStarts) {
  if (!testing::can_act_as_other_account()) GTEST_SKIP() << "needs root to act as another account";
  struct Case {
    const char* name;
    uid_t owner;
    unsigned mode;
  };
  for (const auto& c : std::vector<Case>{{"other owner", testing::kOtherAccountUid, 0755},
                                         {"writable by others", ::geteuid(), 0777}}) {
    SCOPED_TRACE(c.name);
    remove_updater();
    ship(kV077);
    run_task();
    stop_updater();
    const fs::path mark = dir_.path() / "swapped-ran";
    write_bytes(installed(), "#!/bin/sh\ntouch " + mark.string() + "\nexec sleep 1000\n");
    ASSERT_EQ(::chown(installed().c_str(), c.owner, c.owner == ::geteuid() ? ::getegid() : testing::kOtherAccountGid),
              0);
    ASSERT_EQ(::chmod(installed().c_str(), c.mode), 0);

    const auto lines = run_task();
    EXPECT_TRUE(has_line(lines, fmt::format("installed updater is not the service's; replacing it from the shipped "
                                            "program path=\"{}\" owner={} mode={:04o}",
                                            installed().string(), c.owner, c.mode)))
        << joined(lines);
    EXPECT_EQ(lines.back(), "updater bootstrap finished") << joined(lines);
    EXPECT_EQ(read_bytes(installed()), read_bytes(shipped()));
    struct stat st {};
    ASSERT_EQ(::lstat(installed().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(st.st_mode & 022, 0u);
    EXPECT_EQ(open_service().query_status().current_state, platform::kServiceRunning);
    EXPECT_FALSE(fs::exists(mark));  // the swapped program never ran
  }
}

TEST_F(UpdaterBootstrapTest, QueryRunningIsUnknownWithoutTheServiceElseItsState) {
  EXPECT_EQ(query_updater_service_running(host_), std::nullopt);
  ship(kV077);
  run_task();
  EXPECT_EQ(query_updater_service_running(host_), std::optional<bool>(true));
  stop_updater();
  EXPECT_EQ(query_updater_service_running(host_), std::optional<bool>(false));
}

// ---- copies that meet a refused target, as another account ----

struct CopyOutcome {
  int sleeps = 0;
  long long slept_ms = 0;
  bool copied = false;
  char error[512] = {};
};

// Runs copy_updater_binary in a child acting as the other account, whose target folder it
// may not write until `release_after` pauses (-1: never). The pauses advance a manual clock.
CopyOutcome copy_as_other_account(const fs::path& source, const fs::path& target, int release_after) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipe_fds[0]);
    CopyOutcome out;
    if (::setgroups(0, nullptr) != 0 || ::setgid(testing::kOtherAccountGid) != 0 ||
        ::setuid(testing::kOtherAccountUid) != 0) {
      ::_exit(1);
    }
    platform::HostParts parts;
    testing::TempDir scratch;
    parts.folders = platform::Folders::under(scratch.path());
    auto clock = std::make_shared<platform::ManualClock>();
    parts.clock = clock;
    platform::Host host(std::move(parts));
    BootstrapEnv env;
    env.host = &host;
    env.own_exe = [&] { return source.parent_path().parent_path() / "brimvale-host-service"; };
    env.sleep = [&](std::chrono::milliseconds pause) {
      ++out.sleeps;
      out.slept_ms += pause.count();
      clock->advance(pause);
      if (out.sleeps == release_after) ::chmod(target.parent_path().c_str(), 0755);
    };
    try {
      copy_updater_binary(env, source, target);
      out.copied = true;
    } catch (const std::exception& e) {
      std::snprintf(out.error, sizeof out.error, "%s", describe(e).c_str());
    }
    (void)!::write(pipe_fds[1], &out, sizeof out);
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  CopyOutcome out;
  (void)!::read(pipe_fds[0], &out, sizeof out);
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return out;
}

TEST_F(UpdaterBootstrapTest, RefusedTargetIsRetriedEvery150MsFor8Seconds) {
  if (!testing::can_act_as_other_account()) GTEST_SKIP() << "needs root";
  ship(kV078);
  fs::permissions(dir_.path(), fs::perms(0755));
  const fs::path target = dir_.path() / "other" / "bin" / "brimvale-updater";
  fs::create_directories(target.parent_path());
  fs::permissions(dir_.path() / "other", fs::perms(0755));
  ASSERT_EQ(::chown((dir_.path() / "other").c_str(), testing::kOtherAccountUid, testing::kOtherAccountGid), 0);
  ASSERT_EQ(::chown(target.parent_path().c_str(), testing::kOtherAccountUid, testing::kOtherAccountGid), 0);

  // Never writable: every pause is 150 ms, and the copy gives up once 8 s have passed.
  fs::permissions(target.parent_path(), fs::perms(0555));
  const CopyOutcome refused = copy_as_other_account(shipped(), target, -1);
  EXPECT_FALSE(refused.copied);
  EXPECT_EQ(refused.slept_ms, refused.sleeps * 150LL);
  EXPECT_EQ(refused.sleeps, 54);  // the first attempt at 8,100 ms past the start is the last
  EXPECT_EQ(std::string(refused.error)
                .rfind("copy " + shipped().string() + " → " + target.string() + " (is the updater file locked?): ", 0),
            0u)
      << refused.error;

  // Writable again after three pauses: the fourth attempt copies.
  const CopyOutcome released = copy_as_other_account(shipped(), target, 3);
  EXPECT_TRUE(released.copied) << released.error;
  EXPECT_EQ(released.sleeps, 3);
  EXPECT_EQ(platform::read_file_version(target), kV078);
}

TEST_F(UpdaterBootstrapTest, OtherCopyFailuresAreNotRetried) {
  ship(kV078);
  // The target's folder is a file: no pause, the locked-file text with the cause.
  const fs::path blocker = dir_.path() / "blocker";
  write_bytes(blocker, "x");
  try {
    copy_updater_binary(env_, shipped(), blocker / "bin" / "brimvale-updater");
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_EQ(error_chain(e).front(), "create " + (blocker / "bin").string());
  }
  const fs::path target = dir_.path() / "dir-target";
  fs::create_directories(target / "inside");  // a folder where the program goes
  try {
    copy_updater_binary(env_, shipped(), target);
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_EQ(error_chain(e).front(),
              "copy " + shipped().string() + " → " + target.string() + " (is the updater file locked?)");
  }
  EXPECT_TRUE(sleeps_.empty());
}

}  // namespace
}  // namespace brimvale::host_service::win::updater_bootstrap
