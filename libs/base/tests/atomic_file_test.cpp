#include "brimvale/base/atomic_file.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "brimvale/base/error.hpp"
#include "brimvale/base/file_io.hpp"
#include "brimvale/testing/other_account.hpp"

namespace brimvale {
namespace {

namespace fs = std::filesystem;

void put_file(const fs::path& p, const std::string& s) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << s;
}

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

class AtomicFile : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string templ = (fs::temp_directory_path() / "brimvale-atomic-XXXXXX").string();
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    dir_ = templ;
    target_ = dir_ / "state.json";
    tmp_ = dir_ / "state.json.tmp";
  }
  void TearDown() override {
    ::chmod(dir_.c_str(), 0700);
    fs::remove_all(dir_);
  }

  // Files in the folder besides the target: a failed or finished write leaves none.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) {
      if (e.path() != target_) out.push_back(e.path().filename().string());
    }
    return out;
  }

  fs::path dir_;
  fs::path target_;
  fs::path tmp_;
};

TEST_F(AtomicFile, CreatesAndReplacesWithTheGivenMode) {
  const mode_t old_umask = ::umask(0);
  write_file_atomic(target_, "first");
  EXPECT_EQ(read_file(target_), "first");
  EXPECT_EQ(mode_of(target_), 0600u);

  // The umask neither widens nor narrows the mode asked for.
  ::umask(077);
  write_file_atomic(target_, "second, longer than the first",
                    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                        fs::perms::others_read);
  ::umask(old_umask);
  EXPECT_EQ(read_file(target_), "second, longer than the first");
  EXPECT_EQ(mode_of(target_), 0644u);

  write_file_atomic(target_, "");
  EXPECT_EQ(read_file(target_), "");
  EXPECT_EQ(mode_of(target_), 0600u);
  EXPECT_THAT(leftovers(), ::testing::IsEmpty());
}

TEST_F(AtomicFile, RemovesAStaleTemporaryInsteadOfReusingIt) {
  put_file(target_, "old");
  put_file(tmp_, "stale contents from a crashed writer that are longer than the new ones");
  ::chmod(tmp_.c_str(), 0666);
  write_file_atomic(target_, "new");
  EXPECT_EQ(read_file(target_), "new");
  EXPECT_EQ(mode_of(target_), 0600u);
  EXPECT_THAT(leftovers(), ::testing::IsEmpty());
}

// A temporary name planted as a link must not redirect the write to the link's target.
TEST_F(AtomicFile, NeverFollowsALinkAtTheTemporaryName) {
  const fs::path victim = dir_ / "victim";
  put_file(victim, "untouched");
  fs::create_symlink(victim, tmp_);
  write_file_atomic(target_, "new");
  EXPECT_EQ(read_file(target_), "new");
  EXPECT_EQ(read_file(victim), "untouched");
  EXPECT_FALSE(fs::is_symlink(target_));
  EXPECT_THAT(leftovers(), ::testing::ElementsAre("victim"));
}

TEST_F(AtomicFile, FailedWriteLeavesTheOriginalAndNoTemporary) {
  put_file(target_, "original");
  ::chmod(target_.c_str(), 0640);

  // The file-size limit makes the write itself fail part-way (EFBIG).
  struct sigaction ignore {};
  struct sigaction previous {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &previous), 0);
  struct rlimit old_limit {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  struct rlimit small = old_limit;
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);

  std::string message;
  try {
    write_file_atomic(target_, std::string(64 * 1024, 'x'));
  } catch (const Error& e) {
    message = describe(e);
  }
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::sigaction(SIGXFSZ, &previous, nullptr);

  EXPECT_THAT(message, ::testing::StartsWith("write " + target_.string() + ": write " + tmp_.string() + ": "));
  EXPECT_EQ(read_file(target_), "original");
  EXPECT_EQ(mode_of(target_), 0640u);
  EXPECT_THAT(leftovers(), ::testing::IsEmpty());
}

TEST_F(AtomicFile, FailedRenameRemovesTheTemporary) {
  // A folder in the target's place cannot be replaced by a file.
  fs::create_directory(target_);
  put_file(target_ / "inside", "kept");
  try {
    write_file_atomic(target_, "data");
    ADD_FAILURE() << "replaced a folder";
  } catch (const Error& e) {
    EXPECT_THAT(describe(e), ::testing::HasSubstr("rename " + tmp_.string() + " over " + target_.string()));
  }
  EXPECT_EQ(read_file(target_ / "inside"), "kept");
  EXPECT_THAT(leftovers(), ::testing::IsEmpty());
}

TEST_F(AtomicFile, ReportsAMissingFolderByPath) {
  const fs::path missing = dir_ / "absent" / "state.json";
  try {
    write_file_atomic(missing, "data");
    ADD_FAILURE() << "wrote into a missing folder";
  } catch (const Error& e) {
    EXPECT_EQ(describe(e), "write " + missing.string() + ": open folder " + (dir_ / "absent").string() +
                               ": No such file or directory");
  }
  EXPECT_THROW(write_file_atomic(dir_ / "", "data"), Error);
  EXPECT_FALSE(fs::exists(dir_ / "absent"));
}

// The account root's permission checks are made for: "nobody".
constexpr uid_t kUnprivilegedUid = 65534;
constexpr gid_t kUnprivilegedGid = 65534;

// How the child that writes as the unprivileged account ended.
enum ChildOutcome : int { kRefused = 0, kWritten = 1, kOtherFailure = 2, kCannotDropPrivileges = 3 };

// Runs write_file_atomic(target, "new") in a child process that has dropped to the
// unprivileged account and returns how it ended. The child ends with _exit so that
// nothing of the test program (buffers, handlers) runs twice.
int write_as_unprivileged_child(const fs::path& target) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(kUnprivilegedGid) != 0 || ::setuid(kUnprivilegedUid) != 0) {
      ::_exit(kCannotDropPrivileges);
    }
    int outcome = kWritten;
    try {
      write_file_atomic(target, "new");
    } catch (const Error&) {
      outcome = kRefused;
    } catch (...) {
      outcome = kOtherFailure;
    }
    ::_exit(outcome);
  }
  EXPECT_GT(pid, 0) << "fork failed";
  if (pid < 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(AtomicFile, ReadOnlyFolderFailsCleanly) {
  put_file(target_, "original");
  if (::geteuid() == 0) {
    // Root passes every permission check, so an unprivileged child makes the write. The
    // folder is that account's own (and the temporary folder above it open to all), so
    // only the folder's read-only mode stands in its way.
    ASSERT_EQ(::chown(dir_.c_str(), kUnprivilegedUid, kUnprivilegedGid), 0);
    ::chmod(dir_.c_str(), 0500);
    EXPECT_EQ(write_as_unprivileged_child(target_), kRefused);
  } else {
    ::chmod(dir_.c_str(), 0500);
    EXPECT_THROW(write_file_atomic(target_, "new"), Error);
  }
  ::chmod(dir_.c_str(), 0700);
  EXPECT_EQ(read_file(target_), "original");
  EXPECT_THAT(leftovers(), ::testing::IsEmpty());
}

// Another account may open the folder, a 0644 target and a crashed writer's 0644 temporary,
// but locking them must not keep a writer waiting.
TEST_F(AtomicFile, AnotherAccountsLocksNeverHoldAWriter) {
  if (!testing::can_act_as_other_account()) GTEST_SKIP() << "needs root to act as another account";
  ::chmod(dir_.c_str(), 0755);
  const auto readable = fs::perms(0644);
  write_file_atomic(target_, "old", readable);
  put_file(tmp_, "a crashed writer's temporary");
  ::chmod(tmp_.c_str(), 0644);

  testing::LocksOfOtherAccount locks({dir_, target_, tmp_});
  EXPECT_EQ(locks.held(), 3);
  EXPECT_TRUE(testing::finishes_despite(locks, [&] { write_file_atomic(target_, "new", readable); }));
  EXPECT_EQ(read_file(target_), "new");
  EXPECT_EQ(mode_of(target_), 0644u);
  EXPECT_THAT(leftovers(), ::testing::IsEmpty());
}

// Writers in separate processes (each with its own in-process turns) never tear the file.
TEST_F(AtomicFile, WritersInSeveralProcessesNeverProduceATornFile) {
  constexpr int kWriters = 4;
  constexpr int kRounds = 40;
  constexpr std::size_t kSize = 64 * 1024;
  write_file_atomic(target_, std::string(kSize, 'a'));
  std::vector<pid_t> writers;
  for (int w = 0; w < kWriters; ++w) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int failures = 0;
      const std::string contents(kSize, static_cast<char>('b' + w));
      for (int r = 0; r < kRounds; ++r) {
        try {
          write_file_atomic(target_, contents);
        } catch (...) {
          ++failures;
        }
      }
      ::_exit(failures == 0 ? 0 : 1);
    }
    writers.push_back(pid);
  }
  int torn = 0;
  int reads = 0;
  std::size_t running = writers.size();
  while (running > 0) {
    const std::string s = read_file(target_);
    ++reads;
    if (s.size() != kSize || s.find_first_not_of(s.front()) != std::string::npos) ++torn;
    running = 0;
    for (pid_t& pid : writers) {
      if (pid <= 0) continue;
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        pid = 0;
      } else {
        ++running;
      }
    }
  }
  EXPECT_EQ(torn, 0) << "of " << reads << " reads";
  const std::string last = read_file(target_);
  ASSERT_EQ(last.size(), kSize);
  EXPECT_GE(last.front(), 'b');
  EXPECT_LT(last.front(), 'b' + kWriters);
  EXPECT_THAT(leftovers(), ::testing::IsEmpty());
}

// Readers only ever see one writer's whole contents, while writers race on one file.
TEST_F(AtomicFile, ConcurrentWritersNeverProduceATornFile) {
  constexpr int kWriters = 4;
  constexpr int kRounds = 40;
  constexpr std::size_t kSize = 64 * 1024;
  write_file_atomic(target_, std::string(kSize, 'a'));

  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::atomic<int> reads{0};
  std::thread reader([&] {
    while (!done.load()) {
      const std::string s = read_file(target_);
      ++reads;
      if (s.size() != kSize || s.find_first_not_of(s.front()) != std::string::npos) ++torn;
    }
  });

  std::atomic<int> failures{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      const std::string contents(kSize, static_cast<char>('b' + w));
      for (int r = 0; r < kRounds; ++r) {
        try {
          write_file_atomic(target_, contents);
        } catch (const Error&) {
          ++failures;
        }
      }
    });
  }
  for (auto& t : writers) t.join();
  done = true;
  reader.join();

  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(torn.load(), 0) << "of " << reads.load() << " reads";
  const std::string last = read_file(target_);
  ASSERT_EQ(last.size(), kSize);
  EXPECT_GE(last.front(), 'b');
  EXPECT_LT(last.front(), 'b' + kWriters);
  EXPECT_THAT(leftovers(), ::testing::IsEmpty());
}

}  // namespace
}  // namespace brimvale
