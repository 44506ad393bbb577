#include "brimvale/platform/named_pipe.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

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
