#include "brimvale/platform/named_pipe.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <vector>

#include "brimvale/testing/other_account.hpp"
#include "platform_test_util.hpp"

namespace brimvale::platform {
namespace {

using testing::TempDir;

constexpr std::string_view kUiPipe = R"(\\.\pipe\brimvale-host-ui)";

class NamedPipe : public ::testing::Test {
 protected:
  NamedPipe() { std::filesystem::permissions(dir.path(), std::filesystem::perms(0755)); }

  TempDir dir;  // open to every account: one test connects as a second user
  // A folder below the temporary one, so that its creation is part of the test.
  NamedPipes pipes{dir.path() / "run"};
};

int errno_of(auto&& f) {
  try {
    f();
  } catch (const PipeError& e) {
    return e.code();
  }
  return 0;
}

// A socket bound at `path` outside the ownership protocol; listening when asked.
PipeHandle raw_bound_socket(const std::filesystem::path& path, bool listening) {
  PipeHandle fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path.c_str());
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)), 0);
  if (listening) {
    EXPECT_EQ(::listen(fd.get(), 4), 0);
  }
  return fd;
}

TEST(NamedPipeNames, MapToSocketsInTheRunFolder) {
  const NamedPipes pipes(std::filesystem::path("/tmp/bv-run"));
  EXPECT_EQ(pipe_short_name(kUiPipe), "brimvale-host-ui");
  EXPECT_EQ(pipes.socket_path(kUiPipe), std::filesystem::path("/tmp/bv-run/brimvale-host-ui"));
  // Pipe names are case-insensitive: the prefix and the name alike.
  EXPECT_EQ(pipes.socket_path(R"(\\.\PIPE\Brimvale-Host-Agent)"),
            std::filesystem::path("/tmp/bv-run/brimvale-host-agent"));

  for (std::string_view bad : {std::string_view(R"(\\.\pipe\)"), std::string_view("brimvale-host-ui"),
                               std::string_view(R"(\\.\pipe\..)"), std::string_view(R"(\\.\pipe\a/b)"),
                               std::string_view(R"(\\.\pipe\a\b)"), std::string_view("\\\\.\\pipe\\a\0b", 12)}) {
    try {
      pipes.socket_path(bad);
      ADD_FAILURE() << "accepted " << bad;
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), "invalid pipe name: " + std::string(bad));
    }
  }
}

TEST(NamedPipeErrors, ShowTheSystemTextAndCode) {
  EXPECT_EQ(os_error_text(EACCES), "Permission denied (os error 13)");
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_TRUE(PipeError(EAGAIN).busy());
  EXPECT_TRUE(PipeError(ENOENT).absent());
  EXPECT_FALSE(PipeError(EACCES).busy());
  EXPECT_FALSE(PipeError(EACCES).absent());
  // What each failure means for a retry: only a busy one can succeed when called again.
  const std::pair<int, Failure> classes[] = {
      {EAGAIN, Failure::Busy},          {EMFILE, Failure::Busy},         {ENOENT, Failure::Absent},
      {ECONNREFUSED, Failure::Absent},  {EACCES, Failure::Refused},      {EPERM, Failure::Refused},
      {ECONNABORTED, Failure::Gone},    {ECONNRESET, Failure::Gone},     {EBADF, Failure::Other},
      {EINVAL, Failure::Other},
  };
  for (const auto& [code, failure] : classes) {
    EXPECT_EQ(PipeError(code).failure(), failure) << code;
    EXPECT_EQ(temporary(PipeError(code).failure()), failure == Failure::Busy) << code;
  }
}

TEST_F(NamedPipe, CreatesAWorldReachableSocketInANewRunFolder) {
  auto listener = pipes.listen(kUiPipe);
  const auto path = dir.path() / "run" / "brimvale-host-ui";
  EXPECT_EQ(listener.socket_path(), path);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0666u);
  ASSERT_EQ(::stat(path.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0022, 0u);  // nobody else may replace the socket
}

// The umask narrows neither the run folder nor the socket.
TEST_F(NamedPipe, ModesHoldWhateverTheUmask) {
  const mode_t old_umask = ::umask(077);
  auto listener = pipes.listen(kUiPipe);
  ::umask(old_umask);
  struct stat st {};
  ASSERT_EQ(::lstat(listener.socket_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u);
  ASSERT_EQ(::lstat(pipes.run_dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

// A run folder found in place is used only when this account alone controls it: another
// account that can add or replace names in it could stand in for the socket.
TEST_F(NamedPipe, ARunFolderOthersControlIsRefused) {
  namespace bt = brimvale::testing;
  const std::filesystem::path run = pipes.run_dir();
  const std::filesystem::path good = dir.path() / "good";
  struct Case {
    const char* what;
    std::function<void()> make;
    std::string error;
    bool needs_other_account;
  };
  const auto made = [&](mode_t mode, uid_t owner) {
    return [&, mode, owner] {
      std::filesystem::create_directory(run);
      ASSERT_EQ(::chmod(run.c_str(), mode), 0);
      if (owner != ::geteuid()) ASSERT_EQ(::chown(run.c_str(), owner, owner), 0);
    };
  };
  const std::string prefix = "run folder " + run.string();
  const Case cases[] = {
      {"a link to a good folder", [&] { std::filesystem::create_directory_symlink(good, run); },
       prefix + " is a symbolic link; refusing to use it", false},
      {"ours, open to all", made(0777, ::geteuid()), prefix + " is writable by other accounts (mode 0777); refusing to use it",
       false},
      {"ours, open to the group", made(0775, ::geteuid()),
       prefix + " is writable by other accounts (mode 0775); refusing to use it", false},
      {"another account's, made beforehand open to all", made(0777, bt::kOtherAccountUid),
       prefix + " belongs to another account (uid 65534); refusing to use it", true},
      {"another account's, private", made(0755, bt::kOtherAccountUid),
       prefix + " belongs to another account (uid 65534); refusing to use it", true},
  };
  std::filesystem::create_directory(good);
  for (const auto& c : cases) {
    if (c.needs_other_account && !bt::can_act_as_other_account()) continue;
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(run);
    c.make();
    try {
      pipes.listen(kUiPipe);
      ADD_FAILURE() << "listened in " << c.what;
    } catch (const PipeError& e) {
      ADD_FAILURE() << e.what();
    } catch (const Error& e) {
      EXPECT_EQ(describe(e), c.error);
    }
    // Nothing was made in it, and nothing reached through the link.
    EXPECT_TRUE(std::filesystem::is_empty(good));
    if (!std::filesystem::is_symlink(run)) EXPECT_TRUE(std::filesystem::is_empty(run));
  }
  // A folder of ours that nobody else may write is used as found.
  std::filesystem::remove_all(run);
  std::filesystem::create_directory(run);
  ::chmod(run.c_str(), 0700);
  EXPECT_NO_THROW(pipes.listen(kUiPipe));
}

TEST_F(NamedPipe, SecondOwnerIsRefusedUntilTheFirstHasGone) {
  std::optional<NamedPipeListener> first(pipes.listen(kUiPipe));
  try {
    pipes.listen(R"(\\.\pipe\BRIMVALE-HOST-UI)");
    FAIL() << "second owner accepted";
  } catch (const PipeError& e) {
    EXPECT_EQ(e.code(), EACCES);
    EXPECT_EQ(std::string(e.what()), "Permission denied (os error 13)");
  }
  // A moved listener still owns the name.
  NamedPipeListener moved(std::move(*first));
  first.reset();
  EXPECT_EQ(errno_of([&] { pipes.listen(kUiPipe); }), EACCES);

  { NamedPipeListener gone(std::move(moved)); }
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "run" / "brimvale-host-ui"));
  EXPECT_NO_THROW(pipes.listen(kUiPipe));
}

TEST_F(NamedPipe, WhatIsAlreadyAtThePathDecidesTheCreation) {
  const auto path = dir.path() / "run" / "brimvale-host-ui";
  std::filesystem::create_directories(path.parent_path());

  {  // A live socket of another process outside the ownership lock: refused, left alone.
    PipeHandle live = raw_bound_socket(path, true);
    EXPECT_EQ(errno_of([&] { pipes.listen(kUiPipe); }), EACCES);
    EXPECT_TRUE(std::filesystem::exists(path));
  }
  // The same socket with nobody listening any more is replaced.
  ASSERT_TRUE(std::filesystem::exists(path));
  {
    auto listener = pipes.listen(kUiPipe);
    EXPECT_NO_THROW(pipes.connect(kUiPipe));
  }
  // Something that is not a socket is never removed.
  testing::write_text(path, "keep me");
  EXPECT_EQ(errno_of([&] { pipes.listen(kUiPipe); }), EEXIST);
  EXPECT_EQ(testing::read_text(path), "keep me");
}

TEST_F(NamedPipe, ClientsTellAbsentFromBusy) {
  const auto path = dir.path() / "run" / "brimvale-host-ui";
  // No run folder, no socket.
  EXPECT_EQ(errno_of([&] { pipes.connect(kUiPipe); }), ENOENT);
  std::filesystem::create_directories(path.parent_path());
  {  // A socket nobody listens on counts as absent too.
    PipeHandle stale = raw_bound_socket(path, false);
    try {
      pipes.connect(kUiPipe);
      FAIL() << "connected to a socket without listener";
    } catch (const PipeError& e) {
      EXPECT_TRUE(e.absent());
      EXPECT_EQ(std::string(e.what()), "No such file or directory (os error 2)");
    }
  }
  std::filesystem::remove(path);

  auto listener = pipes.listen(kUiPipe);
  std::vector<PipeHandle> waiting;
  std::optional<PipeError> refused;
  while (waiting.size() < 4096 && !refused) {
    try {
      waiting.push_back(pipes.connect(kUiPipe));
    } catch (const PipeError& e) {
      refused = e;
    }
  }
  ASSERT_TRUE(refused.has_value());
  EXPECT_TRUE(refused->busy()) << refused->what();
  EXPECT_GE(waiting.size(), static_cast<std::size_t>(kPipeListenBacklog));
  // Taking one waiting client off the queue makes room for the next.
  EXPECT_NO_THROW(accept_pipe_client(listener.socket_fd()));
  EXPECT_NO_THROW(waiting.push_back(pipes.connect(kUiPipe)));
}

TEST_F(NamedPipe, AcceptedPeersCarryTheirCredentials) {
  auto listener = pipes.listen(kUiPipe);
  EXPECT_EQ(errno_of([&] { accept_pipe_client(listener.socket_fd()); }), EAGAIN);

  PipeHandle client = pipes.connect(kUiPipe);
  PipeHandle served = accept_pipe_client(listener.socket_fd());
  EXPECT_EQ(peer_credentials(served.get()),
            (PeerCredentials{static_cast<std::uint32_t>(::geteuid()), static_cast<std::uint32_t>(::getegid()),
                             static_cast<std::int32_t>(::getpid())}));
  // Both ends block (the caller picks its own mode) and talk.
  ASSERT_EQ(::write(client.get(), "hi", 2), 2);
  char buf[2];
  ASSERT_EQ(::read(served.get(), buf, 2), 2);
  EXPECT_EQ(std::string_view(buf, 2), "hi");

  EXPECT_EQ(errno_of([] { peer_credentials(-1); }), EBADF);
}

TEST_F(NamedPipe, PeerOfAnotherAccountIsSeenAsSuch) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another account";
  auto listener = pipes.listen(kUiPipe);
  constexpr uid_t kNobody = 65534;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(2);
    try {
      PipeHandle fd = pipes.connect(kUiPipe);
      char c = 0;
      ::_exit(::read(fd.get(), &c, 1) == 0 ? 0 : 3);  // waits until the server closes
    } catch (...) {
      ::_exit(4);
    }
  }
  std::optional<PipeHandle> served;
  for (int i = 0; i < 500 && !served; ++i) {
    try {
      served = accept_pipe_client(listener.socket_fd());
    } catch (const PipeError& e) {
      ASSERT_EQ(e.code(), EAGAIN);
      ::usleep(10'000);
    }
  }
  ASSERT_TRUE(served.has_value());
  const PeerCredentials peer = peer_credentials(served->get());
  EXPECT_EQ(peer.uid, kNobody);
  EXPECT_EQ(peer.gid, kNobody);
  EXPECT_EQ(peer.pid, child);
  served.reset();
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace brimvale::platform
