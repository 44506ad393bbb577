#include "brimvale/xlib/x_errors.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <vector>

#include "brimvale/testing/scoped_env.hpp"
#include "brimvale/testing/xvfb.hpp"

// X last: its macros clash with names in other headers.
#include <X11/Xlib.h>
#include <X11/extensions/Xge.h>

namespace brimvale::xlib {
namespace {

// A window id that no client created.
constexpr Window kNoSuchWindow = 0x3ffffe;

TEST(XErrors, ATrapCollectsOnlyTheErrorsOfItsOwnThread) {
  testing::Xvfb server;
  Display* mine = open_display(server.name());
  Display* other = open_display(server.name());
  ASSERT_NE(mine, nullptr);
  ASSERT_NE(other, nullptr);

  XErrorTrap outer;
  {
    XErrorTrap inner;
    // Another thread's failing request, outside any trap: ignored, and not seen here.
    std::thread([other] {
      XMapWindow(other, kNoSuchWindow);
      XSync(other, False);
    }).join();
    EXPECT_EQ(inner.sync_error(mine), 0);
    XMapWindow(mine, kNoSuchWindow);
    EXPECT_EQ(inner.sync_error(mine), BadWindow);
    EXPECT_EQ(x_error_text(mine, inner.error()), "BadWindow (invalid Window parameter) (3)");
  }
  // The inner trap took the error; the outer one collects again once it is gone.
  EXPECT_EQ(outer.sync_error(mine), 0);
  XUnmapWindow(mine, kNoSuchWindow);
  EXPECT_EQ(outer.sync_error(mine), BadWindow);
  XCloseDisplay(other);
  XCloseDisplay(mine);
}

TEST(XErrors, ADisplayThatCannotBeReachedIsNoDisplay) {
  testing::Xvfb server;
  server.stop_and_hold_name();
  EXPECT_EQ(open_display(server.name()), nullptr);
}

// An empty name names no display: the process's own DISPLAY, which Xlib would fall back to,
// is never opened behind the caller's back, even when it names a working server.
TEST(XErrors, AnEmptyNameIsNoDisplayWhateverTheProcessEnvironmentSays) {
  testing::Xvfb server;
  Display* direct = XOpenDisplay(server.name().c_str());
  ASSERT_NE(direct, nullptr) << "the server must be reachable for this test to mean anything";
  XCloseDisplay(direct);
  const testing::ScopedEnv display("DISPLAY", server.name());
  EXPECT_EQ(open_display(""), nullptr);
}

TEST(XErrors, ALostServerEndsOnlyTheConnection) {
  testing::Xvfb server;
  Display* display = open_display(server.name());
  ASSERT_NE(display, nullptr);
  bool lost = false;
  XSetIOErrorExitHandler(
      display, [](Display*, void* flag) { *static_cast<bool*>(flag) = true; }, &lost);
  server.stop();
  XSync(display, False);
  EXPECT_TRUE(lost);
  EXPECT_EQ(x_error_text(nullptr, 3), "X error 3");
}

// A request written in the moment the server goes (after the connection saw it could write,
// before the write) meets a closed socket: that write fails, and the process goes on.
TEST(XErrors, AWriteToAServerThatHasGoneFailsInsteadOfEndingTheProcess) {
  install_x_handlers();
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  ::close(pair[1]);
  const char byte = 0;
  errno = 0;
  EXPECT_EQ(::write(pair[0], &byte, 1), -1);
  EXPECT_EQ(errno, EPIPE);
  ::close(pair[0]);

  // A program started now still ends at its first write to a pipe nobody reads, unless
  // whoever started this test had SIGPIPE ignored (that passes on to every child, and is not
  // ours to change).
  struct sigaction now {};
  ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &now), 0);
  if (now.sa_handler == SIG_IGN) return;
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  char program[] = "yes";
  char* argv[] = {program, nullptr};
  char* envp[] = {nullptr};
  pid_t child = -1;
  const int rc = ::posix_spawnp(&child, "yes", &actions, nullptr, argv, envp);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[0]);
  ::close(out[1]);
  ASSERT_EQ(rc, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
  EXPECT_EQ(WTERMSIG(status), SIGPIPE);
}

// Every X extension a connection uses enters it in one process-wide record of the extension
// library, which is freed, without a lock, when the last connection in it closes. Threads that
// open, use and close connections of their own must never meet that moment: a fixed number of
// rounds, no waits.
TEST(XErrors, ThreadsOpeningAndClosingConnectionsDoNotCorruptTheProcess) {
  testing::Xvfb server;
  constexpr int kThreads = 4;
  constexpr int kRounds = 150;
  std::vector<std::thread> threads;
  std::vector<int> registered(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&server, &registered, t] {
      for (int round = 0; round < kRounds; ++round) {
        Display* display = open_display(server.name());
        if (display == nullptr) return;
        int event_base = 0;
        int error_base = 0;
        if (XGEQueryExtension(display, &event_base, &error_base)) ++registered[static_cast<std::size_t>(t)];
        XCloseDisplay(display);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(registered[static_cast<std::size_t>(t)], kRounds) << "thread " << t;
}

}  // namespace
}  // namespace brimvale::xlib
