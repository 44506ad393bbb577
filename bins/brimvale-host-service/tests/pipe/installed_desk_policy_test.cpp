// Who may make the ui pipe's provisioning requests once the installed desk app is admitted:
// root, a desk the supervisor started (until it is reaped), and the console user's process
// running the installed desk program; nobody else of that user.

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>

#include "brimvale/testing/temp_dir.hpp"
#include "win/pipe/peer_policy.hpp"

namespace brimvale::host_service::win::pipe {
namespace {

constexpr std::uint32_t kDeskConsoleUser = 1000;
constexpr std::uint32_t kDeskOtherUser = 1001;

TEST(InstalledDeskPolicy, OnlyTheConsoleUsersInstalledDeskIsPrivileged) {
  brimvale::testing::TempDir dir("bv-desk-policy");
  const auto install = dir.path() / "install";
  std::filesystem::create_directories(install);
  const auto desk = install / "brimvale-desk";
  { std::ofstream(desk) << "x"; }
  // The installation is reached through a link, as the "current" version link is.
  std::filesystem::create_directory_symlink(install, dir.path() / "current");

  // Every id names one process that started at tick 1.
  auto started = std::make_shared<StartedProcesses>([](std::int32_t) { return std::optional<std::uint64_t>(1); });
  std::optional<std::uint32_t> console = kDeskConsoleUser;
  std::map<std::int32_t, std::filesystem::path> programs{
      {10, desk}, {11, install / "brimvale-desk-copy"}, {12, desk}, {13, "/usr/bin/python3"}};
  HostPeerPolicy policy(started, [&] { return console; }, [](const PeerCredentials&) { return std::optional<std::uint32_t>(1); },
                        [](std::uint32_t) { return std::optional<std::uint32_t>(kDeskConsoleUser); });
  const PeerCredentials user_desk{kDeskConsoleUser, kDeskConsoleUser, 10};
  EXPECT_FALSE(policy.ui_peer_privileged(user_desk)) << "before the installed desk is admitted";

  policy.admit_installed_desk(dir.path() / "current" / "brimvale-desk",
                              [&](const PeerCredentials& p) -> std::optional<std::filesystem::path> {
                                auto it = programs.find(p.pid);
                                if (it == programs.end()) return std::nullopt;
                                return it->second;
                              });
  started->add_desk_app(20, 1);
  struct Case {
    std::string_view name;
    PeerCredentials peer;
    bool privileged;
  };
  const Case cases[] = {
      {"root", {0, 0, 99}, true},
      {"a desk the supervisor started", {kDeskConsoleUser, kDeskConsoleUser, 20}, true},
      {"the console user's installed desk", user_desk, true},
      {"the console user's copy under another name", {kDeskConsoleUser, kDeskConsoleUser, 11}, false},
      {"the console user's other program", {kDeskConsoleUser, kDeskConsoleUser, 13}, false},
      {"a process that has gone", {kDeskConsoleUser, kDeskConsoleUser, 14}, false},
      {"another user's installed desk", {kDeskOtherUser, kDeskOtherUser, 12}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(policy.ui_peer_privileged(c.peer), c.privileged) << c.name;

  console.reset();
  EXPECT_FALSE(policy.ui_peer_privileged(user_desk)) << "nobody at the console";
  // A started desk is forgotten when it is reaped: its id, reused, gets nothing.
  started->remove_desk_app(20);
  EXPECT_FALSE(policy.ui_peer_privileged({kDeskConsoleUser, kDeskConsoleUser, 20}));
}

TEST(InstalledDeskPolicy, TheProgramOfAProcessIsItsExecutable) {
  const auto own = proc_program_of(PeerCredentials{0, 0, static_cast<std::int32_t>(::getpid())});
  ASSERT_TRUE(own.has_value());
  EXPECT_EQ(*own, std::filesystem::read_symlink("/proc/self/exe"));
  EXPECT_FALSE(proc_program_of(PeerCredentials{0, 0, 0x3FFFFFFF}).has_value());
}

}  // namespace
}  // namespace brimvale::host_service::win::pipe
