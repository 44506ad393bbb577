// One desk app per user: later launches (real second processes) hand their arguments and
// working directory to the running one over its socket; what is not a hand-over of our own
// account is dropped; an instance that died leaves nothing that stops the next one.

#include <glib.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "brimvale/base/error.hpp"
#include "brimvale/logging/logging.hpp"
#include "brimvale/testing/child_process.hpp"
#include "brimvale/testing/other_account.hpp"
#include "brimvale/testing/status_notifier.hpp"
#include "brimvale/testing/temp_dir.hpp"
#include "shell/single_instance.hpp"

namespace brimvale::desk::shell {
namespace {

using testing::ChildProcess;

struct Received {
  std::vector<std::string> argv;
  std::string cwd;
  bool operator==(const Received&) const = default;
};

// Runs `work` on a thread while the main context is pumped (the instance answers there).
template <class Work>
auto while_pumping(Work work) {
  std::atomic<bool> done{false};
  decltype(work()) result{};
  std::thread t([&] {
    result = work();
    done = true;
    g_main_context_wakeup(nullptr);
  });
  testing::pump_until([&] { return done.load(); });
  t.join();
  return result;
}

std::vector<std::string> probe(const std::vector<std::string>& args) {
  std::vector<std::string> out{BRIMVALE_SINGLE_INSTANCE_PROBE};
  out.insert(out.end(), args.begin(), args.end());
  return out;
}

// A launch that hands over: its exit code and output, the first instance pumped meanwhile.
std::pair<int, std::string> second_launch(const std::vector<std::string>& args) {
  ChildProcess child(probe(args), testing::environment_with({}));
  const int code = while_pumping([&] { return child.wait(); });
  return {code, child.output()};
}

std::string encode_frame(const std::vector<std::string>& argv, const std::string& cwd) {
  auto u32 = [](std::string& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xff);
  };
  std::string out = "BVSI";
  u32(out, static_cast<std::uint32_t>(argv.size()));
  for (const auto& a : argv) {
    u32(out, static_cast<std::uint32_t>(a.size()));
    out += a;
  }
  u32(out, static_cast<std::uint32_t>(cwd.size()));
  out += cwd;
  return out;
}

int connect_to(const std::filesystem::path& socket_path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends raw bytes (then ends the sending side) and returns what came back before the instance
// closed the connection.
std::string send_raw(const std::filesystem::path& socket_path, const std::string& bytes) {
  const int fd = connect_to(socket_path);
  if (fd < 0) return "no connection";
  return while_pumping([&] {
    (void)!::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    std::string answer;
    char c = 0;
    while (::recv(fd, &c, 1, 0) == 1) answer += c;
    ::close(fd);
    return answer;
  });
}

class SingleInstanceTest : public ::testing::Test {
 protected:
  std::unique_ptr<SingleInstance> become_first() {
    auto instance = SingleInstance::acquire_in(folder(), {"brimvale-desk"}, "/", [this](auto argv, auto cwd) {
      received_.push_back({std::move(argv), std::move(cwd)});
      threads_.push_back(std::this_thread::get_id());
    });
    if (!instance) throw std::runtime_error("not the first instance");
    return instance;
  }
  std::filesystem::path folder() const { return dir_.path() / "com.brimvale.host"; }

  testing::TempDir dir_;
  std::vector<Received> received_;
  std::vector<std::thread::id> threads_;  // where each hand-over was delivered
};

TEST(SingleInstanceFolder, RuntimeFolderOrPerUserTemporaryFolder) {
  const auto fallback = std::filesystem::temp_directory_path() / ("com.brimvale.host-" + std::to_string(::geteuid()));
  struct Case {
    std::optional<std::string> runtime_dir;
    std::filesystem::path expected;
  };
  for (const auto& c : std::vector<Case>{{"/run/user/1000", "/run/user/1000/com.brimvale.host"},
                                         {std::nullopt, fallback},
                                         {"", fallback},
                                         {"relative/dir", fallback}}) {
    EXPECT_EQ(single_instance_folder("com.brimvale.host", c.runtime_dir), c.expected)
        << c.runtime_dir.value_or("(unset)");
  }
  for (const char* bad : {"", ".", "..", "../etc", "a/b", "a b", "x\n"}) {
    EXPECT_THROW(single_instance_folder(bad, "/run/user/1000"), Error) << bad;
  }
}

TEST_F(SingleInstanceTest, SecondLaunchesHandOverArgumentsAndWorkingDirectoryInOrder) {
  auto first = become_first();
  std::filesystem::create_directory(dir_.path() / "elsewhere");
  const std::string elsewhere = (dir_.path() / "elsewhere").string();

  const auto [code1, out1] = second_launch({"--chdir=" + elsewhere, folder().string(), "--tray"});
  EXPECT_EQ(code1, 0) << out1;
  EXPECT_EQ(out1, "handed over\n");
  const auto [code2, out2] = second_launch({folder().string(), "two words", "\xc3\xbc", ""});
  EXPECT_EQ(code2, 0) << out2;

  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  testing::pump_until([&] { return received_.size() >= 2; });
  const std::vector<Received> expected = {
      {{BRIMVALE_SINGLE_INSTANCE_PROBE, "--tray"}, elsewhere},
      {{BRIMVALE_SINGLE_INSTANCE_PROBE, "two words", "\xc3\xbc", ""}, cwd},
  };
  EXPECT_EQ(received_, expected);
  // On the thread that runs the main context, here the test's own.
  EXPECT_EQ(threads_, (std::vector<std::thread::id>(2, std::this_thread::get_id())));

  // The folder is ours alone, the socket too.
  struct stat st {};
  ASSERT_EQ(::stat(folder().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((folder() / kInstanceSocketName).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(SingleInstanceTest, AnInstanceThatDiedIsTakenOver) {
  // A real instance in another process, killed without a chance to clean up.
  ChildProcess dead(probe({folder().string()}), testing::environment_with({}));
  ASSERT_EQ(dead.read_line(), "first");
  const auto [code, out] = [&] {
    ChildProcess second(probe({folder().string(), "ping"}), testing::environment_with({}));
    const int c = second.wait();
    return std::make_pair(c, second.output());
  }();
  EXPECT_EQ(code, 0) << out;
  EXPECT_EQ(dead.read_line(), "hand-over cwd=" + std::filesystem::current_path().string() + " argv=" +
                                  BRIMVALE_SINGLE_INSTANCE_PROBE + "|ping");
  dead.signal(SIGKILL);
  EXPECT_EQ(dead.wait(), -SIGKILL);
  ASSERT_TRUE(std::filesystem::exists(folder() / kInstanceSocketName)) << "the dead instance's socket stays";

  auto first = become_first();
  const auto [code2, out2] = second_launch({folder().string(), "again"});
  EXPECT_EQ(code2, 0) << out2;
  testing::pump_until([&] { return !received_.empty(); });
  EXPECT_EQ(received_.at(0).argv, (std::vector<std::string>{BRIMVALE_SINGLE_INSTANCE_PROBE, "again"}));
}

TEST_F(SingleInstanceTest, AStaleSocketFileWithoutAnyInstanceIsReplaced) {
  std::filesystem::create_directory(folder());
  ::chmod(folder().c_str(), 0700);
  {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, (folder() / kInstanceSocketName).c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);  // bound, never listening, never removed
  }
  auto first = become_first();
  const auto [code, out] = second_launch({folder().string(), "x"});
  EXPECT_EQ(code, 0) << out;
  testing::pump_until([&] { return !received_.empty(); });
}

TEST_F(SingleInstanceTest, BadHandOversAreDroppedAndTheNextOneIsHeard) {
  auto first = become_first();
  log::CaptureLogs logs;
  const auto socket_path = folder() / kInstanceSocketName;
  std::string huge_count = "BVSI";
  huge_count += std::string("\x00\x00\x13\x88", 4);  // 5000 arguments
  std::string huge_text = "BVSI";
  huge_text += std::string("\x00\x00\x00\x01\x7f\xff\xff\xff", 8);  // one argument of 2 GiB
  const std::string whole = encode_frame({"a", "b"}, "/tmp");
  struct Case {
    const char* what;
    std::string bytes;
  };
  for (const auto& c : std::vector<Case>{
           {"not a hand-over", "GET / HTTP/1.1\r\n\r\n"},
           {"cut short", whole.substr(0, whole.size() - 2)},
           {"too many arguments", huge_count},
           {"a text beyond the limit", huge_text},
           {"bytes after it", whole + "x"},
           {"nothing at all", ""},
           {"larger than the limit", "BVSI" + std::string("\x00\x00\x00\x01\x00\x10\x00\x00", 8) +
                                         std::string(kHandOverMaxBytes + 16, 'a')},
       }) {
    EXPECT_EQ(send_raw(socket_path, c.bytes), "") << c.what << ": no acceptance";
  }
  EXPECT_TRUE(received_.empty());
  EXPECT_NE(logs.text().find("WARN brimvale_desk_lib: single instance: bad hand-over dropped"), std::string::npos)
      << logs.text();

  // The instance still listens, and a whole frame sent by hand is taken.
  EXPECT_EQ(send_raw(socket_path, whole), "\x01");
  testing::pump_until([&] { return !received_.empty(); });
  EXPECT_EQ(received_.at(0), (Received{{"a", "b"}, "/tmp"}));
}

TEST_F(SingleInstanceTest, FoldersOfOthersAreRefusedAndWideOnesNarrowed) {
  std::filesystem::create_directory(folder());
  ::chmod(folder().c_str(), 0777);
  {
    auto first = become_first();
    struct stat st {};
    ASSERT_EQ(::stat(folder().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
  EXPECT_FALSE(std::filesystem::exists(folder() / kInstanceSocketName)) << "an ended instance removes its socket";

  // A link in place of the folder is never followed.
  std::filesystem::create_directory(dir_.path() / "target");
  std::filesystem::create_directory_symlink(dir_.path() / "target", dir_.path() / "link");
  EXPECT_THROW(SingleInstance::acquire_in(dir_.path() / "link", {}, "/", {}), Error);
  EXPECT_TRUE(std::filesystem::is_empty(dir_.path() / "target"));

  if (!testing::can_act_as_other_account()) GTEST_SKIP() << "needs root to make a folder of another account";
  const auto foreign = dir_.path() / "foreign";
  std::filesystem::create_directory(foreign);
  ASSERT_EQ(::chown(foreign.c_str(), testing::kOtherAccountUid, testing::kOtherAccountGid), 0);
  try {
    SingleInstance::acquire_in(foreign, {}, "/", {});
    ADD_FAILURE() << "a folder of another account was used";
  } catch (const Error& e) {
    EXPECT_NE(describe(e).find("not to us"), std::string::npos) << describe(e);
  }
  EXPECT_TRUE(std::filesystem::is_empty(foreign));
}

TEST_F(SingleInstanceTest, AnotherAccountIsNotHeardEvenWhenItReachesTheSocket) {
  if (!testing::can_act_as_other_account()) GTEST_SKIP() << "needs root to act as another account";
  auto first = become_first();
  log::CaptureLogs logs;
  // Permissions gone wrong: the folder and socket open to everybody. The peer check still holds.
  ::chmod(dir_.path().c_str(), 0755);
  ::chmod(folder().c_str(), 0755);
  ::chmod((folder() / kInstanceSocketName).c_str(), 0777);
  const std::string frame = encode_frame({"brimvale-desk"}, "/");
  const auto socket_path = folder() / kInstanceSocketName;
  const int code = while_pumping([&] {
    const pid_t pid = ::fork();
    if (pid == 0) {
      if (::setgroups(0, nullptr) != 0 || ::setgid(testing::kOtherAccountGid) != 0 ||
          ::setuid(testing::kOtherAccountUid) != 0) {
        ::_exit(10);
      }
      const int fd = connect_to(socket_path);
      if (fd < 0) ::_exit(11);
      (void)!::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
      char c = 0;
      // Closed (or reset, the hand-over unread) without an answer: refused.
      ::_exit(::recv(fd, &c, 1, 0) == 1 ? 12 : 0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
  });
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(received_.empty());
  EXPECT_NE(logs.text().find("single instance: hand-over from another account refused uid=65534"),
            std::string::npos)
      << logs.text();
}

}  // namespace
}  // namespace brimvale::desk::shell
