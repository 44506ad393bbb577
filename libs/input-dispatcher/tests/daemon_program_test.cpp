// The dispatcher program run for real: its pipe protocol over a real socket, its exit codes,
// its desktop probe, and the peers it refuses.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>

#include "brimvale/base/error.hpp"
#include "brimvale/input_dispatcher/daemon.hpp"
#include "brimvale/input_dispatcher/desktop_detection.hpp"
#include "brimvale/testing/other_account.hpp"
#include "brimvale/testing/xvfb.hpp"
#include "dispatcher_rig.hpp"

namespace brimvale::input_dispatcher {
namespace {

using namespace testing_rig;

// The daemon's lines about what it did with each line it read (start and end lines left out).
std::vector<std::string> command_lines(const std::string& log) {
  static const std::string kMark = "brimvale_input_dispatcher_core::daemon: ";
  static const std::vector<std::string> kLifecycle = {"creating named pipe", "pipe created", "client connected",
                                                      "pipe closed by client", "daemon exiting"};
  std::vector<std::string> out;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    const auto at = line.find(kMark);
    if (at == std::string::npos) continue;
    const std::string message = line.substr(at + kMark.size());
    bool lifecycle = false;
    for (const auto& l : kLifecycle) lifecycle = lifecycle || message.starts_with(l);
    if (!lifecycle) out.push_back(message);
  }
  return out;
}

struct ProtocolCase {
  std::string name;
  std::vector<std::string> writes;  // each one write; the daemon is sent "exit\n" after them
  std::string replies;              // all it answers, the exit's "ok\n" included
  std::vector<std::string> lines;   // what it logs doing, in order
};

TEST(DaemonProgram, EveryLineIsAnsweredOrSkippedAsTheProtocolSays) {
  const std::string too_long(kMaxLineBytes + 10, 'k');
  const std::vector<ProtocolCase> cases = {
      {"keys", {"key-down 0x41\n", "key-down 65 extended\n", "key-up 0x+41\n"}, "ok\nok\nok\nok\n",
       {"key-down extended=false sent=1", "key-down extended=true sent=1", "key-up extended=false sent=1",
        "exit command received"}},
      {"bad keys unanswered", {"key-down\n", "key-down 0xZZ\n", "key-up 0x1FFFF\n"}, "ok\n",
       {"unknown command line=\"key-down\" len=8", "unknown command line=\"key-down\" len=13",
        "unknown command line=\"key-up\" len=14", "exit command received"}},
      {"text with CR LF", {"type  x\r\n"}, "ok\nok\n",
       {"send_text done chars_sent=2 errors=0 console_foreground=false", "exit command received"}},
      {"two lines in one write, one line in two", {"mouse-click\nmouse-click right\nmouse-cl", "ick middle\n"},
       "ok\nok\nok\nok\n",
       {"mouse-click b=Left sent=2", "mouse-click b=Right sent=2", "mouse-click b=Middle sent=2",
        "exit command received"}},
      {"pointer arguments", {"mouse-move 5\n", "mouse-move 1 2 3\n", "mouse-click Right\n", "mouse-scroll 0 0\n"},
       "ok\nok\nok\nok\n",
       {"unknown command line=\"mouse-move\" len=12", "mouse-move x=1 y=2 sent=1", "mouse-click b=Left sent=2",
        "exit command received"}},
      {"empty, carriage returns, leading space", {"\n", "\r\r\n", " type x\n"}, "ok\n",
       {"unknown command line=\"\" len=0", "unknown command line=\"\" len=0", "unknown command line=\"\" len=7",
        "exit command received"}},
      {"bad UTF-8", {"type \xff\xfe\n", "type \xc3\n"}, "ok\n",
       {"invalid UTF-8 in line; skipping", "invalid UTF-8 in line; skipping", "exit command received"}},
      {"line over the limit", {too_long.substr(0, 600000), too_long.substr(600000) + "\nmouse-up back\n"}, "ok\nok\n",
       {"line too long; skipping", "mouse-up b=Back sent=1", "exit command received"}},
      {"exit then more in one write", {"exit\nmouse-down forward\nmouse-cl"}, "ok\nok\n",
       {"exit command received", "mouse-down b=Forward sent=1"}},
  };
  // A desktop that injects, so that each line's count is what reached it.
  testing::Xvfb xvfb(640, 480);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DispatcherRig rig;
    auto daemon = rig.start({"daemon", "p1", "ignored"}, {"DISPLAY=" + xvfb.name()});
    const UniqueFd pipe = rig.connect("p1", daemon.pid);
    for (const auto& w : c.writes) {
      write_all(pipe.get(), w);
      if (w.size() > 4096) continue;
      // Each write reaches the daemon on its own.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (c.name != "exit then more in one write") write_all(pipe.get(), "exit\n");
    EXPECT_EQ(read_to_end(pipe.get()), c.replies);
    EXPECT_EQ(wait_exit(daemon.process), 0u);
    EXPECT_EQ(command_lines(rig.log("p1")), c.lines);
  }
}

// With no display there is no desktop to inject into: the daemon says so once, answers every
// command as usual but with nothing sent, and keeps nothing of what it was asked to type or click.
TEST(DaemonProgram, WithoutADesktopNothingIsSentAndTheDaemonSaysSoOnce) {
  DispatcherRig rig;
  auto daemon = rig.start({"daemon", "p3"});
  const UniqueFd pipe = rig.connect("p3", daemon.pid);
  for (const char* line : {"mouse-move 10 20\n", "mouse-move-norm 0.5 0.5\n", "mouse-click\n", "key-down 0x41\n",
                           "mouse-scroll 0 -120\n", "type hunter2\n", "exit\n"}) {
    write_all(pipe.get(), line);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(read_to_end(pipe.get()), "ok\nok\nok\nok\nok\nok\nok\n");
  EXPECT_EQ(wait_exit(daemon.process), 0u);

  const std::vector<std::string> lines = command_lines(rig.log("p3"));
  const std::string warning = "no desktop to inject into (no display); every command is answered with 0 sent";
  EXPECT_EQ(std::count(lines.begin(), lines.end(), warning), 1) << ::testing::PrintToString(lines);
  for (const char* done : {"mouse-move x=10 y=20 sent=0", "mouse-click b=Left sent=0", "sent=0",
                           "send_text done chars_sent=0 errors=7"}) {
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                            [&](const std::string& l) { return l.find(done) != std::string::npos; }))
        << done << "\n" << ::testing::PrintToString(lines);
  }
  for (const auto& l : lines) {
    EXPECT_EQ(l.find("sent=1"), std::string::npos) << l;
    EXPECT_EQ(l.find("sent=2"), std::string::npos) << l;
    EXPECT_EQ(l.find("hunter2"), std::string::npos) << l;
  }
}

TEST(DaemonProgram, ClosingThePipeEndsTheDaemonNormally) {
  DispatcherRig rig;
  auto daemon = rig.start({"daemon", "gf-host-input-1-default"});
  {
    const UniqueFd pipe = rig.connect("gf-host-input-1-default", daemon.pid);
    write_all(pipe.get(), "mouse-click\n");
    char reply[3];
    ASSERT_EQ(::read(pipe.get(), reply, 3), 3);
  }
  EXPECT_EQ(wait_exit(daemon.process), 0u);
  const std::string log = rig.log("gf-host-input-1-default");
  EXPECT_NE(log.find("INFO brimvale_input_dispatcher_core::daemon: pipe closed by client"), std::string::npos) << log;
  EXPECT_NE(log.find("daemon exiting"), std::string::npos);
}

struct ExitCase {
  std::vector<std::string> args;
  std::uint32_t code;
  std::string output_part;
};

TEST(DaemonProgram, ExitCodesAndReports) {
  const std::vector<ExitCase> cases = {
      {{}, 2, "ERROR brimvale_input_dispatcher: unknown command. Supported: daemon <pipe-name> | detect-desktop cmd=\"\""},
      {{"Daemon", "p"}, 2, "cmd=\"Daemon\""},
      {{"--help"}, 2, "cmd=\"--help\""},
      {{"daemon"}, 1, "Error: usage: brimvale-input-dispatcher daemon <pipe-name>\n"},
      {{"daemon", ""}, 1, "Error: CreateNamedPipeW failed: WIN32_ERROR("},
  };
  for (const auto& c : cases) {
    DispatcherRig rig;
    auto run = rig.start(c.args);
    EXPECT_EQ(wait_exit(run.process), c.code);
    EXPECT_NE(rig.output().find(c.output_part), std::string::npos) << rig.output();
  }
  // An empty pipe name still names its log.
  DispatcherRig rig;
  auto run = rig.start({"daemon", ""});
  (void)wait_exit(run.process);
  EXPECT_TRUE(std::filesystem::exists(rig.data_dir() / "Brimvale" / "dispatcher-.log"));
}

TEST(DaemonProgram, ATakenPipeNameEndsTheSecondDaemonWithCodeOne) {
  DispatcherRig rig;
  auto first = rig.start({"daemon", "gf-host-input-1-winlogon"});
  const UniqueFd pipe = rig.connect("gf-host-input-1-winlogon", first.pid);
  auto second = rig.start({"daemon", "gf-host-input-1-winlogon"}, {}, "second.txt");
  EXPECT_EQ(wait_exit(second.process), 1u);
  EXPECT_EQ(rig.output("second.txt"), "Error: CreateNamedPipeW failed: WIN32_ERROR(13)\n");
  // The first one still serves its client.
  write_all(pipe.get(), "exit\n");
  EXPECT_EQ(read_to_end(pipe.get()), "ok\n");
  EXPECT_EQ(wait_exit(first.process), 0u);
}

struct DetectCase {
  std::string session_env;
  std::uint32_t code;
  std::string output;
};

TEST(DaemonProgram, DetectDesktopReportsItsOwnSessionsDesktopFromTheTable) {
  DispatcherRig rig;
  std::filesystem::create_directories(rig.run_dir());
  platform::SessionInfo one{.id = 1, .active = true, .display = ":5"};
  platform::SessionInfo two{.id = 2, .active = false, .display = "", .input_desktop = "Winlogon"};
  platform::SessionInfo greeter{.id = platform::kLetteredSessionBase + 3, .input_desktop = "Screen-saver"};
  platform::SessionInfo bad{.id = 4, .input_desktop = "bad/name"};
  write_session_table(session_table_path(rig.run_dir()), 1, {one, two, greeter, bad});
  const std::vector<DetectCase> cases = {
      {"XDG_SESSION_ID=1", 0, "Default\n"},
      {"XDG_SESSION_ID=2", 0, "Winlogon\n"},
      {"XDG_SESSION_ID=c3", 0, "Screen-saver\n"},
      {"XDG_SESSION_ID=4", 1, "Error: input desktop name of session 4 is not valid\n"},
      {"XDG_SESSION_ID=9", 1, "Error: session 9 is not in the session table\n"},
      {"XDG_SESSION_ID=x", 1, "Error: XDG_SESSION_ID \"x\" is not a session name\n"},
      {"NOTHING=1", 1, "Error: XDG_SESSION_ID is not set; the session is unknown\n"},
  };
  for (const auto& c : cases) {
    auto run = rig.start({"detect-desktop", "more", "words"}, {c.session_env});
    EXPECT_EQ(wait_exit(run.process), c.code) << c.session_env;
    EXPECT_EQ(rig.output(), c.output) << c.session_env;
  }
}

TEST(DaemonProgram, ASessionTableOthersMayWriteIsRefused) {
  DispatcherRig rig;
  std::filesystem::create_directories(rig.run_dir());
  const auto table = session_table_path(rig.run_dir());
  write_session_table(table, 1, {platform::SessionInfo{.id = 1, .input_desktop = "Winlogon"}});
  ::chmod(table.c_str(), 0666);
  EXPECT_THROW((void)FileSessionTable(table).sessions(), Error);
  auto run = rig.start({"detect-desktop"}, {"XDG_SESSION_ID=1"});
  EXPECT_EQ(wait_exit(run.process), 1u);
  EXPECT_EQ(rig.output().rfind("Error: session table ", 0), 0u) << rig.output();
}

// What a viewer types must not be readable back from the daemon's log, by any account: the
// key lines name no key, typed text never appears, and the file is the daemon's account's
// alone (another account cannot open it, also while the folder is open to all).
TEST(DaemonProgram, TypedKeysLeaveNothingInTheLogAnotherAccountCouldRead) {
  DispatcherRig rig;
  ::chmod(rig.root().c_str(), 0755);
  // A real display: without one nothing is injected and the lines say so.
  testing::Xvfb xvfb(640, 480);
  auto daemon = rig.start({"daemon", "p3"}, {"DISPLAY=" + xvfb.name()});
  const UniqueFd pipe = rig.connect("p3", daemon.pid);
  // "hunter2" as keys (H is 0x48) and as text, then a pointer move that keeps its line.
  write_all(pipe.get(), "key-down 0x48\nkey-up 0x48\nkey-down 0x55 extended\nkey-up 0x55 extended\n"
                        "type hunter2\nmouse-move 7 9\nexit\n");
  EXPECT_EQ(read_to_end(pipe.get()), "ok\nok\nok\nok\nok\nok\nok\n");
  EXPECT_EQ(wait_exit(daemon.process), 0u);
  const std::string log = rig.log("p3");
  EXPECT_EQ(command_lines(log), (std::vector<std::string>{
                                    "key-down extended=false sent=1", "key-up extended=false sent=1",
                                    "key-down extended=true sent=1", "key-up extended=true sent=1",
                                    "send_text done chars_sent=7 errors=0 console_foreground=false",
                                    "mouse-move x=7 y=9 sent=1", "exit command received"}));
  for (const std::string_view typed : {"0x48", "0x55", "vk=", "hunter2"}) {
    EXPECT_EQ(log.find(typed), std::string::npos) << typed << " in\n" << log;
  }

  const auto file = rig.data_dir() / "Brimvale" / "dispatcher-p3.log";
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  if (!testing::can_act_as_other_account()) return;
  std::filesystem::permissions(rig.data_dir(), std::filesystem::perms(0755));
  std::filesystem::permissions(rig.data_dir() / "Brimvale", std::filesystem::perms(0755));
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(testing::kOtherAccountGid) != 0 ||
        ::setuid(testing::kOtherAccountUid) != 0) {
      ::_exit(10);
    }
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ::_exit(fd < 0 && errno == EACCES ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "another account read the daemon's log";
}

// A client of another account is closed unanswered; the daemon keeps waiting for its own.
TEST(DaemonProgram, AClientOfAnotherAccountIsClosedAndTheSlotKept) {
  if (!testing::can_act_as_other_account()) GTEST_SKIP() << "needs root to act as another account";
  DispatcherRig rig;
  ::chmod(rig.root().c_str(), 0755);
  auto daemon = rig.start({"daemon", "p2"});
  const auto socket_path = rig.run_dir() / "p2";
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(testing::kOtherAccountGid) != 0 ||
        ::setuid(testing::kOtherAccountUid) != 0) {
      ::_exit(10);
    }
    for (int attempt = 0; attempt < 20000; ++attempt) {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_path.c_str());
      if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        // The daemon may already have closed the refused connection: no SIGPIPE for this write.
        (void)!::send(fd, "mouse-click\n", 12, MSG_NOSIGNAL);
        char c = 0;
        ::_exit(::read(fd, &c, 1) <= 0 ? 0 : 1);  // 0: closed (or reset) without a reply
      }
      ::close(fd);
      ::usleep(1000);
    }
    ::_exit(11);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  const UniqueFd pipe = rig.connect("p2", daemon.pid);
  write_all(pipe.get(), "mouse-click\nexit\n");
  EXPECT_EQ(read_to_end(pipe.get()), "ok\nok\n");
  EXPECT_EQ(wait_exit(daemon.process), 0u);
  EXPECT_NE(rig.log("p2").find("WARN brimvale_input_dispatcher_core::daemon: client of another account refused uid=65534"),
            std::string::npos);
}

TEST(DispatcherClient, SendsAndReadsTheAcknowledgement) {
  DispatcherRig rig;
  auto daemon = rig.start({"daemon", "p3"});
  const UniqueFd pipe = rig.connect("p3", daemon.pid);
  EXPECT_EQ(dispatcher_send(pipe.get(), daemon_command::MouseMoveNorm{0.5f, 1.0f}), "ok");
  EXPECT_EQ(dispatcher_send(pipe.get(), daemon_command::Exit{}), "ok");
  EXPECT_EQ(wait_exit(daemon.process), 0u);
  try {
    (void)dispatcher_send(pipe.get(), daemon_command::Exit{});
    ADD_FAILURE() << "a send to an ended daemon succeeded";
  } catch (const Error& e) {
    EXPECT_TRUE(describe(e).starts_with("WriteFile to dispatcher pipe") ||
                describe(e).starts_with("ReadFile ack from dispatcher"))
        << describe(e);
  }
}

TEST(DispatcherClient, AServerOfAnotherProcessIsRefused) {
  DispatcherRig rig;
  auto daemon = rig.start({"daemon", "p4"});
  try {
    (void)connect_dispatcher_pipe(platform::NamedPipes(rig.run_dir()), "p4", std::chrono::milliseconds(300),
                                  daemon.pid + 100000);
    ADD_FAILURE() << "connected to the wrong process";
  } catch (const Error& e) {
    EXPECT_EQ(describe(e), "could not connect to pipe \\\\.\\pipe\\p4 within 300ms");
  }
  (void)daemon.process.terminate();
}

TEST(DispatcherClient, ADaemonThatStopsAnsweringFailsTheSend) {
  DispatcherRig rig;
  auto daemon = rig.start({"daemon", "p5"});
  const UniqueFd pipe = rig.connect("p5", daemon.pid);
  ASSERT_EQ(::kill(static_cast<pid_t>(daemon.pid), SIGSTOP), 0);
  try {
    (void)dispatcher_send(pipe.get(), daemon_command::MouseClick{}, std::chrono::milliseconds(200));
    ADD_FAILURE() << "a stuck daemon was taken as answering";
  } catch (const Error& e) {
    EXPECT_EQ(describe(e), "ReadFile ack from dispatcher: no reply within 200ms");
  }
  (void)daemon.process.terminate();
}

// A daemon launched moments ago is reached whether it listens at once or only after the
// quick attempts have given up; the error of one that never listens names the full limit.
TEST(DispatcherClient, AStartedDaemonIsReachedWhenItListensSoonOrLate) {
  struct Case {
    std::string delay;  // before the daemon starts, in the shell's seconds
    std::chrono::milliseconds start_limit;
  };
  const std::vector<Case> cases = {{"0", std::chrono::milliseconds(2000)}, {"0.4", std::chrono::milliseconds(50)}};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    DispatcherRig rig;
    const auto late = rig.root() / "late-dispatcher";
    std::ofstream(late) << ("#!/bin/sh\nsleep " + cases[i].delay + "\nexec " + kDispatcherBin.string() + " \"$@\"\n");
    std::filesystem::permissions(late, std::filesystem::perms::owner_all);
    platform::LaunchRequest request;
    request.program = late;
    request.args = {"daemon", "p6"};
    request.environment = {"BRIMVALE_RUN_DIR=" + rig.run_dir().string(),
                           "BRIMVALE_PROGRAM_DATA=" + rig.data_dir().string(), "PATH=/usr/bin:/bin", "NO_COLOR=1"};
    auto daemon = platform::PosixProcessLauncher().launch(request);
    const UniqueFd pipe = connect_started_dispatcher(platform::NamedPipes(rig.run_dir()), "p6", cases[i].start_limit,
                                                     std::chrono::seconds(20), daemon.pid);
    EXPECT_EQ(dispatcher_send(pipe.get(), daemon_command::Exit{}), "ok") << "case " << i;
    EXPECT_EQ(wait_exit(daemon.process), 0u) << "case " << i;
  }
  DispatcherRig rig;
  auto daemon = rig.start({"daemon", "p7"});
  try {
    (void)connect_started_dispatcher(platform::NamedPipes(rig.run_dir()), "p7", std::chrono::milliseconds(50),
                                     std::chrono::milliseconds(100), daemon.pid + 100000);
    ADD_FAILURE() << "connected to the wrong process";
  } catch (const Error& e) {
    EXPECT_EQ(describe(e), "could not connect to pipe \\\\.\\pipe\\p7 within 100ms");
  }
  (void)daemon.process.terminate();
}

}  // namespace
}  // namespace brimvale::input_dispatcher
