#include "brimvale/rolling_log/rolling_log_writer.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include "brimvale/base/file_io.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

namespace brimvale::rolling_log {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;
using std::chrono::system_clock;

// 2026-12-14T13:31:00Z
constexpr system_clock::time_point kNow{seconds(1'797'255'060)};

void write_file(const fs::path& p, std::string_view content) {
  std::ofstream out(p, std::ios::binary);
  out << content;
}

void set_mtime(const fs::path& p, system_clock::time_point t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  timespec times[2];
  times[0].tv_sec = ns / 1'000'000'000;
  times[0].tv_nsec = ns % 1'000'000'000;
  times[1] = times[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0) << p;
}

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

class RollingLogFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "rolling-log-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(dir_, ec);
  }

  // A writer over "<dir>/<base>.log" as the programs build it, on the test clock.
  std::unique_ptr<RollingLogWriter> make_writer(const std::string& base, Limits limits) {
    const auto live = dir_ / (base + ".log");
    auto file = LogFile::open(live);
    const auto size = file.length();
    return std::make_unique<RollingLogWriter>(std::move(file), size, folder_of(live),
                                              base_name_of(live), live, limits,
                                              [this] { return now_; });
  }

  // "<base>.<stamp>.log" at time t.
  static std::string rotated(const std::string& base, system_clock::time_point t) {
    return base + "." + rotation_stamp(t) + ".log";
  }

  fs::path dir_;
  // Close to the real time: the files the test writes carry real modification times.
  system_clock::time_point now_ = std::chrono::floor<seconds>(system_clock::now());
};

TEST(RollingLogNames, FolderAndBaseNameFromTheLivePath) {
  EXPECT_EQ(folder_of("/var/lib/Brimvale/service.log"), fs::path("/var/lib/Brimvale"));
  EXPECT_EQ(folder_of("service.log"), fs::path("."));
  EXPECT_EQ(base_name_of("/x/service.log"), "service");
  EXPECT_EQ(base_name_of("/x/dispatcher-gf-host-input-1-winlogon.log"),
            "dispatcher-gf-host-input-1-winlogon");
  EXPECT_EQ(base_name_of("/x/dispatcher-.log"), "dispatcher-");
  EXPECT_EQ(base_name_of("/x/a.b.log"), "a.b");
  EXPECT_EQ(base_name_of("/x/"), "log");
  EXPECT_EQ(base_name_of(std::string("/x/bad\xff.log")), "log");
}

TEST(RollingLogNames, StampIsUtcWholeSeconds) {
  EXPECT_EQ(rotation_stamp(kNow), "20261214-133100Z");
  EXPECT_EQ(rotation_stamp(kNow + std::chrono::milliseconds(999)), "20261214-133100Z");
  EXPECT_EQ(rotation_stamp(system_clock::time_point{}), "19700101-000000Z");
  EXPECT_EQ(rotation_stamp(system_clock::time_point{} - seconds(5)), "19700101-000000Z");
  // 2000-02-29T23:59:59Z, a leap day.
  EXPECT_EQ(rotation_stamp(system_clock::time_point{seconds(951'868'799)}), "20000229-235959Z");
}

TEST(RollingLogNames, CandidatesForPruning) {
  struct Case {
    std::string name;
    bool candidate;
  };
  const Case cases[] = {
      {"service.old.log", true},
      {"service.20261214-133100Z.log", true},
      {"service..log", true},
      {"services.log", false},
      {"service.log", false},
      {"service.txt", false},
      {"service.20261214-133100Z.log.gz", false},
      {"other.20261214-133100Z.log", false},
      {"service", false},
      {std::string("service.\xff.log"), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_rotated_file_name(c.name, "service", "service.log"), c.candidate) << c.name;
  }
}

TEST_F(RollingLogFolder, AppendsToAnExistingLiveFile) {
  write_file(dir_ / "service.log", "old line\n");
  auto writer = make_writer("service", kProgramLogLimits);
  EXPECT_EQ(writer->size(), 9u);
  writer->write_line("new line\n");
  EXPECT_EQ(read_file(dir_ / "service.log"), "old line\nnew line\n");
  EXPECT_EQ(writer->size(), 18u);
}

// A log holds what its program did (and, through outside text, what others sent it): only
// its writer's account may read it, also a live file left readable by an older version and
// every live file a rotation starts.
TEST_F(RollingLogFolder, EveryLiveFileIsReadableByItsWriterOnly) {
  const auto mode_of = [](const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  };
  const mode_t old_umask = ::umask(0);  // the mode must not hang on the caller's umask
  auto fresh = make_writer("fresh", {5, 30, seconds(1'209'600)});
  fresh->write_line("aaaaa\n");
  EXPECT_EQ(mode_of(dir_ / "fresh.log"), 0600u);
  fresh->write_line("bbbbb\n");  // rotated: a new live file
  EXPECT_EQ(mode_of(dir_ / "fresh.log"), 0600u);
  EXPECT_EQ(mode_of(dir_ / rotated("fresh", now_)), 0600u);

  write_file(dir_ / "older.log", "old line\n");
  fs::permissions(dir_ / "older.log", fs::perms(0644));
  auto older = make_writer("older", kProgramLogLimits);
  older->write_line("new line\n");
  EXPECT_EQ(mode_of(dir_ / "older.log"), 0600u);
  EXPECT_EQ(read_file(dir_ / "older.log"), "old line\nnew line\n");
  ::umask(old_umask);
}

TEST_F(RollingLogFolder, FileAtTheLimitAtStartIsRotatedBeforeTheFirstLine) {
  write_file(dir_ / "service.log", "0123456789");
  auto writer = make_writer("service", {10, 30, seconds(1'209'600)});
  writer->write_line("first\n");
  EXPECT_EQ(read_file(dir_ / rotated("service", now_)), "0123456789");
  EXPECT_EQ(read_file(dir_ / "service.log"), "first\n");
  EXPECT_EQ(writer->size(), 6u);
}

TEST_F(RollingLogFolder, LineCrossingTheLimitStaysWholeInTheOldFile) {
  auto writer = make_writer("service", {10, 30, seconds(1'209'600)});
  writer->write_line("12345678\n");      // 9 bytes: below the limit
  writer->write_line("crossing line\n");  // starts below, ends past it
  EXPECT_EQ(names_in(dir_), (std::set<std::string>{"service.log"}));
  EXPECT_EQ(read_file(dir_ / "service.log"), "12345678\ncrossing line\n");

  now_ += seconds(1);
  writer->write_line("next\n");
  EXPECT_EQ(read_file(dir_ / rotated("service", now_)), "12345678\ncrossing line\n");
  EXPECT_EQ(read_file(dir_ / "service.log"), "next\n");
}

TEST_F(RollingLogFolder, TwoRotationsInOneSecondReplaceTheFirst) {
  auto writer = make_writer("service", {5, 30, seconds(1'209'600)});
  writer->write_line("aaaaa\n");
  writer->write_line("bbbbb\n");  // rotates "aaaaa"
  writer->write_line("ccccc\n");  // rotates "bbbbb" under the same name
  EXPECT_EQ(names_in(dir_), (std::set<std::string>{"service.log", rotated("service", now_)}));
  EXPECT_EQ(read_file(dir_ / rotated("service", now_)), "bbbbb\n");
  EXPECT_EQ(read_file(dir_ / "service.log"), "ccccc\n");
}

TEST_F(RollingLogFolder, CountPruningAtCreationKeepsTheNewest) {
  // 31 rotated files, all younger than the age limit, created in shuffled order.
  for (int i : {5, 30, 0, 12, 7, 1, 29, 3, 18, 22, 9, 2, 27, 14, 4, 21, 6, 16, 8, 25, 10, 19, 11,
                28, 13, 24, 15, 26, 17, 23, 20}) {
    const auto p = dir_ / ("service.old" + std::to_string(i) + ".log");
    write_file(p, "x");
    set_mtime(p, now_ - std::chrono::hours(100) + std::chrono::minutes(i));
  }
  auto writer = make_writer("service", kProgramLogLimits);
  auto names = names_in(dir_);
  EXPECT_EQ(names.size(), 31u);  // 30 rotated and the live file
  EXPECT_FALSE(names.contains("service.old0.log"));
  EXPECT_TRUE(names.contains("service.old1.log"));
  EXPECT_TRUE(names.contains("service.log"));
}

TEST_F(RollingLogFolder, AgePruningComesFirstAndSparesTheExactCutoff) {
  const auto max_age = seconds(1'209'600);
  const struct {
    std::string name;
    system_clock::time_point modified;
  } files[] = {
      {"service.a.log", now_ - max_age - std::chrono::nanoseconds(1)},
      {"service.b.log", now_ - max_age - std::chrono::hours(24)},
      {"service.c.log", now_ - max_age},  // exactly at the cutoff: kept
      {"service.d.log", now_ - std::chrono::hours(1)},
  };
  for (const auto& f : files) {
    write_file(dir_ / f.name, "x");
    set_mtime(dir_ / f.name, f.modified);
  }
  auto writer = make_writer("service", {1000, 30, max_age});
  EXPECT_EQ(names_in(dir_),
            (std::set<std::string>{"service.c.log", "service.d.log", "service.log"}));
}

TEST_F(RollingLogFolder, AgeThenCountAfterARotation) {
  // Two files too old, three young ones; with two kept, after the rotation the
  // old ones go by age and then the oldest young ones by count.
  const std::pair<std::string, std::chrono::hours> files[] = {
      {"service.old1.log", std::chrono::hours(24 * 20)}, {"service.old2.log", std::chrono::hours(24 * 15)},
      {"service.y1.log", std::chrono::hours(30)},        {"service.y2.log", std::chrono::hours(20)},
      {"service.y3.log", std::chrono::hours(10)},
  };
  auto writer = make_writer("service", {4, 2, seconds(1'209'600)});
  for (const auto& [name, age] : files) {
    write_file(dir_ / name, "x");
    set_mtime(dir_ / name, now_ - age);
  }
  writer->write_line("full\n");
  writer->write_line("next\n");  // rotates; the rotated file is the newest of all
  EXPECT_EQ(names_in(dir_),
            (std::set<std::string>{"service.log", "service.y3.log", rotated("service", now_)}));
}

TEST_F(RollingLogFolder, PruningTouchesNothingButItsOwnRotatedFiles) {
  const auto ancient = now_ - std::chrono::hours(24 * 365);
  const char* others[] = {"dispatcher-pipe-b.20200101-000000Z.log", "dispatcher-pipe-b.log",
                          "dispatcher-pipe-ab.20200101-000000Z.log", "notes.txt",
                          "dispatcher-pipe-a.txt", "dispatcher-pipe-a.20200101-000000Z.log.bak"};
  for (const char* name : others) {
    write_file(dir_ / name, "keep");
    set_mtime(dir_ / name, ancient);
  }
  fs::create_directory(dir_ / "dispatcher-pipe-a.dir.log");
  set_mtime(dir_ / "dispatcher-pipe-a.dir.log", ancient);
  write_file(dir_ / "dispatcher-pipe-a.20200101-000000Z.log", "mine");
  set_mtime(dir_ / "dispatcher-pipe-a.20200101-000000Z.log", ancient);

  auto writer = make_writer("dispatcher-pipe-a", {1, 0, seconds(1'209'600)});
  writer->write_line("x\n");
  writer->write_line("y\n");  // rotates and prunes with max files 0

  auto names = names_in(dir_);
  for (const char* name : others) EXPECT_TRUE(names.contains(name)) << name;
  EXPECT_TRUE(names.contains("dispatcher-pipe-a.dir.log"));
  EXPECT_FALSE(names.contains("dispatcher-pipe-a.20200101-000000Z.log"));
  EXPECT_FALSE(names.contains(rotated("dispatcher-pipe-a", now_)));  // count 0 keeps none
  EXPECT_EQ(read_file(dir_ / "dispatcher-pipe-a.log"), "y\n");
}

TEST_F(RollingLogFolder, LinesAreDroppedWhileTheFileCannotBeOpenedThenItIsReopened) {
  const auto sub = dir_ / "logs";
  fs::create_directory(sub);
  const auto live = sub / "agent.log";
  auto file = LogFile::open(live);
  RollingLogWriter writer(std::move(file), 0, sub, "agent", live, {4, 30, seconds(1'209'600)},
                          [this] { return now_; });
  writer.write_line("one\n");
  fs::remove_all(sub);  // the folder vanishes; the open file is unlinked with it
  EXPECT_NO_THROW(writer.write_line("two\n"));    // rotation: rename and reopen fail
  EXPECT_NO_THROW(writer.write_line("three\n"));  // still nothing open: dropped
  fs::create_directory(sub);
  writer.write_line("four\n");  // opened again
  EXPECT_EQ(read_file(live), "four\n");
  EXPECT_EQ(writer.size(), 5u);
}

TEST_F(RollingLogFolder, FailedRenameKeepsWritingToTheOldFileAndRetries) {
  auto writer = make_writer("service", {4, 30, seconds(1'209'600)});
  // A non-empty folder under the rotated name makes the rename fail.
  const auto blocker = dir_ / rotated("service", now_);
  fs::create_directory(blocker);
  write_file(blocker / "inside", "z");

  writer->write_line("aaaa\n");
  writer->write_line("bbbb\n");  // rename fails: reopened with its full size
  writer->write_line("cccc\n");  // tries again, fails again
  EXPECT_EQ(read_file(dir_ / "service.log"), "aaaa\nbbbb\ncccc\n");
  EXPECT_EQ(writer->size(), 15u);
  EXPECT_TRUE(fs::exists(blocker / "inside"));

  fs::remove_all(blocker);
  writer->write_line("dddd\n");
  EXPECT_EQ(read_file(blocker), "aaaa\nbbbb\ncccc\n");
  EXPECT_EQ(read_file(dir_ / "service.log"), "dddd\n");
}

TEST_F(RollingLogFolder, WriteErrorIsReturnedAndTheLineLost) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  auto file = LogFile::open("/dev/full");
  RollingLogWriter writer(std::move(file), 0, dir_, "full", "/dev/full", kProgramLogLimits,
                          [this] { return now_; });
  EXPECT_THROW(writer.write_line("line\n"), std::system_error);
  EXPECT_EQ(writer.size(), 0u);
}

TEST_F(RollingLogFolder, TwoThreadsNeverInterleaveOrSplitALine) {
  // Each rotation gets its own second so that no rotated file replaces another.
  std::atomic<std::int64_t> tick{0};
  const auto live = dir_ / "service.log";
  RollingLogWriter writer(LogFile::open(live), 0, dir_, "service", live,
                          {2048, 100'000, seconds(1'209'600)},
                          [&] { return now_ + seconds(tick.fetch_add(1)); });
  constexpr int kLines = 3000;
  auto run = [&](char tag) {
    for (int i = 0; i < kLines; ++i) {
      std::string line = std::string(1, tag) + std::to_string(i) + ' ' + std::string(60, tag) + '\n';
      writer.write_line(line);
    }
  };
  std::thread a(run, 'a');
  std::thread b(run, 'b');
  a.join();
  b.join();

  std::map<char, std::set<int>> seen;
  std::size_t files = 0;
  for (const auto& e : fs::directory_iterator(dir_)) {
    ++files;
    const std::string content = read_file(e.path());
    ASSERT_TRUE(content.empty() || content.back() == '\n') << e.path();
    std::istringstream in(content);
    std::string line;
    while (std::getline(in, line)) {
      const char tag = line.front();
      const auto space = line.find(' ');
      ASSERT_NE(space, std::string::npos) << line;
      ASSERT_EQ(line.substr(space + 1), std::string(60, tag)) << line;
      EXPECT_TRUE(seen[tag].insert(std::stoi(line.substr(1, space - 1))).second) << line;
    }
  }
  EXPECT_GT(files, 10u);
  EXPECT_EQ(seen['a'].size(), static_cast<std::size_t>(kLines));
  EXPECT_EQ(seen['b'].size(), static_cast<std::size_t>(kLines));
}

}  // namespace
}  // namespace brimvale::rolling_log
