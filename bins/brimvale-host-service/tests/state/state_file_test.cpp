#include "brimvale/testing/error_text.hpp"
#include "win/state/state_file.hpp"

#include <gtest/gtest.h>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include "brimvale/base/error.hpp"
#include "brimvale/runtime/spawn.hpp"
#include "brimvale/testing/other_account.hpp"
#include "../support/host_service_test_support.hpp"

namespace brimvale::host_service::testing {
namespace {

ServiceState sample_state() {
  ServiceState s;
  s.conductor_url = "https://conductor.example";
  s.device_credential = "cred-1";
  s.pairing_password = "pw \"quoted\"";
  s.device_id = "dev-1";
  s.decommissioned = true;
  return s;
}

constexpr const char* kSampleText =
    "{\n"
    "  \"conductor_url\": \"https://conductor.example\",\n"
    "  \"device_credential\": \"cred-1\",\n"
    "  \"pairing_password\": \"pw \\\"quoted\\\"\",\n"
    "  \"device_id\": \"dev-1\",\n"
    "  \"decommissioned\": true\n"
    "}";

using brimvale::testing::error_text;

using StateFileTest = HostServiceTest;

TEST_F(StateFileTest, PathIsUnderTheProgramDataFolder) {
  EXPECT_EQ(state_->path(), state_file());
  // A program-data variable that is not valid UTF-8 leaves the folder unknown.
  const StateFile bad(platform::Folders::from_environment({{platform::kProgramDataEnvVar, "/tmp/\xff"}}));
  for (const auto& op : std::vector<std::function<void()>>{
           [&] { bad.path(); }, [&] { bad.load(); }, [&] { bad.save({}); }, [&] { bad.clear(); }}) {
    EXPECT_EQ(error_text(op), "ProgramData env var not set (very unusual on Windows)");
  }
  EXPECT_EQ(default_conductor_url(std::nullopt), kDefaultConductorUrl);
}

TEST_F(StateFileTest, MissingFileIsTheDefaultStateAndCreatesNothing) {
  EXPECT_EQ(state_->load(), ServiceState{});
  EXPECT_EQ(state_->load(), ServiceState{});
  EXPECT_EQ(lines_with("state file not found; service will idle until provisioned").size(), 2u);
  EXPECT_NE(lines_with("state file not found").front().find(
                "INFO brimvale_host_service::win::state: state file not found; service will idle until provisioned path="),
            std::string::npos)
      << lines_with("state file not found").front();
  EXPECT_FALSE(std::filesystem::exists(brimvale_dir()));
}

TEST_F(StateFileTest, SaveWritesTheExactTextPrivatelyAndLoadReadsItBack) {
  state_->save(sample_state());
  EXPECT_EQ(read_file(state_file()), kSampleText);
  EXPECT_EQ(mode_of(state_file()), 0600u);
  EXPECT_EQ(mode_of(brimvale_dir()), 0755u);  // others may read it (their log files), never write it
  EXPECT_FALSE(std::filesystem::exists(brimvale_dir() / "state.json.tmp"));
  EXPECT_EQ(lines_with("state saved").size(), 1u);
  EXPECT_EQ(state_->load(), sample_state());
  const auto loaded = lines_with("state loaded");
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_NE(loaded[0].find("has_conductor=true has_machine_cred=true"), std::string::npos) << loaded[0];
  EXPECT_EQ(loaded[0].find("cred-1"), std::string::npos) << "no secret in the log";

  state_->save(ServiceState{});
  EXPECT_EQ(read_file(state_file()), "{}");
}

TEST_F(StateFileTest, ByteOrderMarkIsSkippedAndBadFilesNameTheFault) {
  std::filesystem::create_directories(brimvale_dir());
  write_file(state_file(), std::string("\xEF\xBB\xBF") + kSampleText);
  EXPECT_EQ(state_->load(), sample_state());

  const std::string path = state_file().string();
  struct Case {
    std::string content;
    std::string error;  // describe(): the message, then its causes
  };
  const Case cases[] = {
      {"\xEF\xBB\xBF", "parse " + path + ": EOF while parsing a value at line 1 column 0"},
      {"{\"device_id\": \"a\xff\"}", path + " is not valid UTF-8"},
      {"{\"decommissioned\": null}", "parse " + path + ": invalid type: null, expected a boolean at line 1 column 23"},
      {"{} x", "parse " + path + ": trailing characters at line 1 column 4"},
  };
  for (const auto& c : cases) {
    write_file(state_file(), c.content);
    EXPECT_EQ(error_text([&] { state_->load(); }), c.error);
  }

  std::filesystem::remove(state_file());
  std::filesystem::create_directory(state_file());  // exists, cannot be read as a file
  EXPECT_EQ(error_text([&] { state_->load(); }), "read " + path + ": Is a directory");
}

TEST_F(StateFileTest, APlantedTemporaryFileIsNeverReused) {
  std::filesystem::create_directories(brimvale_dir());
  const auto elsewhere = root_ / "elsewhere.txt";
  write_file(elsewhere, "untouched");
  const auto tmp = brimvale_dir() / "state.json.tmp";
  std::filesystem::create_symlink(elsewhere, tmp);
  state_->save(sample_state());
  EXPECT_EQ(read_file(elsewhere), "untouched");
  EXPECT_EQ(read_file(state_file()), kSampleText);
  EXPECT_FALSE(std::filesystem::is_symlink(state_file()));
  EXPECT_EQ(mode_of(state_file()), 0600u);

  write_file(tmp, "stale junk of an earlier crash");
  ::chmod(tmp.c_str(), 0644);
  state_->save(ServiceState{});
  EXPECT_EQ(read_file(state_file()), "{}");
  EXPECT_EQ(mode_of(state_file()), 0600u);
  EXPECT_FALSE(std::filesystem::exists(tmp));
}

TEST_F(StateFileTest, SaveFailuresLeaveTheOldFile) {
  // A folder where state.json should be: the rename over it fails.
  std::filesystem::create_directories(state_file() / "occupied");
  const std::string path = state_file().string();
  const std::string text = error_text([&] { state_->save(sample_state()); });
  EXPECT_EQ(text.rfind("rename " + path + ".tmp → " + path + ": ", 0), 0u) << text;
  EXPECT_TRUE(std::filesystem::is_directory(state_file()));

  // The folder cannot be made: a file stands in its way.
  std::filesystem::remove_all(brimvale_dir());
  write_file(brimvale_dir(), "a file");
  EXPECT_EQ(error_text([&] { state_->save(ServiceState{}); }), "create dir " + brimvale_dir().string() + ": Not a directory");
}

// A folder of ours that others could write (made beforehand, or left by an older version)
// is repaired before state is read from or written to it.
TEST_F(StateFileTest, AFolderOthersCouldWriteIsRepaired) {
  const std::pair<const char*, std::function<void()>> uses[] = {
      {"load", [&] { state_->load(); }},
      {"save", [&] { state_->save(sample_state()); }},
  };
  for (const auto& [what, use] : uses) {
    SCOPED_TRACE(what);
    std::filesystem::remove_all(brimvale_dir());
    std::filesystem::create_directories(brimvale_dir());
    ASSERT_EQ(::chmod(brimvale_dir().c_str(), 0777), 0);
    use();
    EXPECT_EQ(mode_of(brimvale_dir()), 0755u);
  }
  EXPECT_EQ(mode_of(state_file()), 0600u);
  EXPECT_EQ(state_->load(), sample_state());
}

// State is neither read from nor written to a folder another account could have filled: a
// link in the folder's place, or a folder (or a state.json) another account owns.
TEST_F(StateFileTest, AFolderAnotherAccountControlsIsRefused) {
  namespace bt = brimvale::testing;
  const auto elsewhere = root_ / "elsewhere";
  const std::string folder = brimvale_dir().string();
  const std::string planted = std::string(kSampleText);
  struct Case {
    const char* what;
    std::function<void()> make;
    std::string load_error;  // the save's too, unless set
    std::optional<std::string> save_error;
    bool needs_other_account;
  };
  const auto foreign_folder = [&](mode_t mode) {
    return [&, mode] {
      std::filesystem::create_directories(brimvale_dir());
      write_file(state_file(), planted);
      ASSERT_EQ(::chown(state_file().c_str(), bt::kOtherAccountUid, bt::kOtherAccountGid), 0);
      ASSERT_EQ(::chmod(brimvale_dir().c_str(), mode), 0);
      ASSERT_EQ(::chown(brimvale_dir().c_str(), bt::kOtherAccountUid, bt::kOtherAccountGid), 0);
    };
  };
  const Case cases[] = {
      {"a link to a folder with a state file",
       [&] {
         std::filesystem::create_directories(elsewhere);
         write_file(elsewhere / "state.json", planted);
         std::filesystem::create_directories(brimvale_dir().parent_path());
         std::filesystem::create_directory_symlink(elsewhere, brimvale_dir());
       },
       "state folder " + folder + " is a symbolic link; refusing to use it", std::nullopt, false},
      {"another account's folder, made beforehand open to all", foreign_folder(0777),
       "state folder " + folder + " belongs to another account (uid 65534); refusing to use it", std::nullopt, true},
      {"another account's folder, private to it", foreign_folder(0755),
       "state folder " + folder + " belongs to another account (uid 65534); refusing to use it", std::nullopt, true},
      {"our folder with a state file another account owns",
       [&] {
         std::filesystem::create_directories(brimvale_dir());
         write_file(state_file(), planted);
         ASSERT_EQ(::chown(state_file().c_str(), bt::kOtherAccountUid, bt::kOtherAccountGid), 0);
       },
       "state file " + state_file().string() + " belongs to another account (uid 65534); refusing to use it",
       std::string(), true},
  };
  for (const auto& c : cases) {
    if (c.needs_other_account && !bt::can_act_as_other_account()) continue;
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(brimvale_dir());
    std::filesystem::remove_all(elsewhere);
    c.make();
    EXPECT_EQ(error_text([&] { state_->load(); }), c.load_error);
    const std::string save_error = c.save_error.value_or(c.load_error);
    if (save_error.empty()) {
      // Saving replaces the planted file with one of ours, which is then read.
      state_->save(ServiceState{});
      EXPECT_EQ(state_->load(), ServiceState{});
    } else {
      EXPECT_EQ(error_text([&] { state_->save(ServiceState{}); }), save_error);
      EXPECT_EQ(error_text([&] { state_->clear(); }), save_error);
      const auto target = std::filesystem::is_symlink(brimvale_dir()) ? elsewhere / "state.json" : state_file();
      EXPECT_EQ(read_file(target), planted) << "the planted state file was replaced";
    }
  }
}

TEST_F(StateFileTest, ClearRemovesTheFileAndAMissingFileIsFine) {
  state_->clear();
  EXPECT_TRUE(lines_with("state cleared").empty());
  state_->save(sample_state());
  state_->clear();
  EXPECT_FALSE(std::filesystem::exists(state_file()));
  EXPECT_EQ(lines_with("state cleared (deprovisioned)").size(), 1u);
  EXPECT_EQ(state_->load(), ServiceState{});
}

TEST(DefaultConductorUrl, BlankMeansTheBuiltInDefault) {
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {std::nullopt, std::string(kDefaultConductorUrl)},
      {std::string(), std::string(kDefaultConductorUrl)},
      {std::string(" \t\n\xE3\x80\x80"), std::string(kDefaultConductorUrl)},
      {std::string(" https://c.example"), " https://c.example"},
      {std::string("https://c.example/"), "https://c.example/"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(default_conductor_url(in), out);
}

// Two tasks each change their own field many times, some changes through update() and
// some holding the lock across a suspension (as a task that awaits between its load and its
// save does); a save from a stale load would drop the other task's latest change.
TEST_F(StateFileTest, ConcurrentUpdatesNeverLoseAChange) {
  constexpr int kRounds = 30;
  auto updater = [this](bool first) -> boost::asio::awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto append = [first](ServiceState& s) {
      std::optional<std::string>& field = first ? s.device_id : s.organization_id;
      field = field.value_or("") + (first ? "a" : "b");
    };
    for (int i = 0; i < kRounds; ++i) {
      boost::asio::steady_timer t(ex, std::chrono::microseconds(100));
      if (i % 2 == 0) {
        co_await state_->update(append);
      } else {
        runtime::AsyncMutex::Guard guard = co_await state_->lock().lock();
        ServiceState s = state_->load();
        co_await t.async_wait(boost::asio::use_awaitable);
        append(s);
        state_->save(s);
      }
      t.expires_after(std::chrono::microseconds(100));
      co_await t.async_wait(boost::asio::use_awaitable);
    }
  };
  auto a = runtime::spawn(rt_.executor(), updater(true));
  auto b = runtime::spawn(rt_.executor(), updater(false));
  run([&]() -> boost::asio::awaitable<void> {
    co_await a.join();
    co_await b.join();
  }());
  const ServiceState s = state_->load();
  EXPECT_EQ(s.device_id, std::string(kRounds, 'a'));
  EXPECT_EQ(s.organization_id, std::string(kRounds, 'b'));
}

}  // namespace
}  // namespace brimvale::host_service::testing
