// The files shared with the updater: their exact bytes, how they are replaced, and the summary
// of the updater's own state.json.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "../support/host_service_test_support.hpp"
#include "brimvale/base/json.hpp"
#include "brimvale/testing/other_account.hpp"
#include "win/heartbeat/updater_files.hpp"

namespace brimvale::host_service::heartbeat {
namespace {

using namespace std::chrono_literals;
using host_service::testing::read_file;
using host_service::testing::write_file;

std::string compact(const json::Content& content) {
  std::string out;
  json::Writer writer(out);
  writer.content(content);
  return out;
}

TEST(UpdaterFileForms, ModeFile) {
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {"manual", R"({"schema_version":1,"update_mode":"manual"})"},
      {"auto", R"({"schema_version":1,"update_mode":"auto"})"},
      {"disabled", R"({"schema_version":1,"update_mode":"disabled"})"},
      {"Manual", R"({"schema_version":1})"},
      {"", R"({"schema_version":1})"},
      {std::nullopt, R"({"schema_version":1})"},
  };
  for (const auto& [mode, text] : cases) EXPECT_EQ(mode_file_text(mode), text) << mode.value_or("(none)");
  EXPECT_EQ(mode_file_text("manual").size(), 43u);
}

TEST(UpdaterFileForms, LastHeartbeat) {
  EXPECT_EQ(last_heartbeat_text(946684799, "0.7.7"), R"({"unix_seconds":946684799,"host_version":"0.7.7"})");
  EXPECT_EQ(last_heartbeat_text(1, R"(a"b\c)"), R"({"unix_seconds":1,"host_version":"a\"b\\c"})");
  EXPECT_EQ(unix_seconds(std::chrono::system_clock::time_point(946684799s + 999ms)), 946684799u);
  EXPECT_EQ(unix_seconds(std::chrono::system_clock::time_point(-5s)), 0u);
}

class UpdaterFilesTest : public host_service::testing::HostServiceTest {
 protected:
  std::filesystem::path dir() const { return brimvale_dir() / "Updater"; }
  std::optional<std::string> summary_of(const std::string& state_text) {
    std::filesystem::create_directories(dir());
    write_file(dir() / "state.json", state_text);
    auto summary = read_updater_status(host_.folders());
    if (!summary) return std::nullopt;
    return compact(*summary);
  }
};

TEST_F(UpdaterFilesTest, WritesReplaceTheFilesWhole) {
  const auto now = std::chrono::system_clock::time_point(946684799s);
  write_mode_file(host_.folders(), std::string("auto"));
  write_file(dir() / "mode.json.tmp", "stale");  // a leftover of a failed write
  write_mode_file(host_.folders(), std::nullopt);
  EXPECT_EQ(read_file(dir() / "mode.json"), R"({"schema_version":1})");
  write_last_heartbeat(host_.folders(), "0.7.7", now);
  EXPECT_EQ(read_file(dir() / "last_heartbeat.json"), R"({"unix_seconds":946684799,"host_version":"0.7.7"})");
  write_approval_flag(host_.folders(), now);
  EXPECT_EQ(read_file(dir() / "approval.flag"), "946684799\n");
}

TEST_F(UpdaterFilesTest, UnknownProgramDataTouchesNothing) {
  platform::Folders folders = host_.folders();
  folders.program_data.reset();
  const auto now = std::chrono::system_clock::time_point(1s);
  const std::vector<std::function<void()>> writes = {
      [&] { write_mode_file(folders, std::nullopt); },
      [&] { write_last_heartbeat(folders, "0.7.7", now); },
      [&] { write_approval_flag(folders, now); },
  };
  for (const auto& write : writes) {
    try {
      write();
      ADD_FAILURE() << "wrote without a program-data folder";
    } catch (const Error& e) {
      EXPECT_EQ(describe(e), "ProgramData env var not set");
    }
  }
  EXPECT_FALSE(read_updater_status(folders).has_value());
  EXPECT_FALSE(std::filesystem::exists(dir()));
}

TEST_F(UpdaterFilesTest, ApprovalFlagThatCannotBeWrittenNamesTheFile) {
  std::filesystem::create_directories(dir() / "approval.flag");
  try {
    write_approval_flag(host_.folders(), std::chrono::system_clock::time_point(1s));
    ADD_FAILURE() << "wrote over a folder";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "write " + (dir() / "approval.flag").string());
  }
}

TEST_F(UpdaterFilesTest, AReplacementThatFailsNamesItsStepAndKeepsTheOldFile) {
  const auto now = std::chrono::system_clock::time_point(946684799s);
  // The target is a folder: the temporary is written whole, its rename fails and it stays.
  std::filesystem::create_directories(dir() / "last_heartbeat.json");
  try {
    write_last_heartbeat(host_.folders(), "0.7.7", now);
    ADD_FAILURE() << "renamed over a folder";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(),
              "rename " + (dir() / "last_heartbeat.json.tmp").string() + " -> " + (dir() / "last_heartbeat.json").string());
  }
  EXPECT_EQ(read_file(dir() / "last_heartbeat.json.tmp"), R"({"unix_seconds":946684799,"host_version":"0.7.7"})");
  EXPECT_TRUE(std::filesystem::is_directory(dir() / "last_heartbeat.json"));

  // The updater folder is a file: nothing can be written in it.
  std::filesystem::remove_all(dir());
  write_file(dir(), "not a folder");
  try {
    write_mode_file(host_.folders(), std::string("manual"));
    ADD_FAILURE() << "wrote into a file";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "write " + (dir() / "mode.json.tmp").string());
  }
  EXPECT_EQ(read_file(dir()), "not a folder");
}

// The service writes into the updater folder as root: when another account owns it, or owns
// Brimvale above it (and so could swap Updater for anything), nothing is written there; the
// refusal names the folder and its owner.
TEST_F(UpdaterFilesTest, AFolderOfAnotherAccountIsNeverWrittenIn) {
  if (!brimvale::testing::can_act_as_other_account()) GTEST_SKIP() << "needs root to act as another account";
  const auto now = std::chrono::system_clock::time_point(1s);
  const std::vector<std::function<void()>> writes = {
      [&] { write_mode_file(host_.folders(), std::nullopt); },
      [&] { write_last_heartbeat(host_.folders(), "0.7.7", now); },
      [&] { write_approval_flag(host_.folders(), now); },
  };
  for (const auto& owned_by_other : {brimvale_dir(), dir()}) {
    SCOPED_TRACE(owned_by_other.string());
    std::filesystem::remove_all(brimvale_dir());
    std::filesystem::create_directories(dir());
    ASSERT_EQ(::chown(owned_by_other.c_str(), brimvale::testing::kOtherAccountUid, brimvale::testing::kOtherAccountGid),
              0);
    for (const auto& write : writes) {
      try {
        write();
        ADD_FAILURE() << "wrote into another account's folder";
      } catch (const Error& e) {
        EXPECT_EQ(e.message(), fmt::format("updater folder {} belongs to another account (uid {}); refusing to use it",
                                           owned_by_other.string(), brimvale::testing::kOtherAccountUid));
      }
    }
    EXPECT_TRUE(std::filesystem::is_empty(dir()));
  }
}

TEST_F(UpdaterFilesTest, SummaryOfTheUpdaterState) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {R"({"last_check":42,"current_version":"0.7.7","rollback_attempted":null,"lifecycle_state":null})",
       R"({"schema_version":1,"last_check_unix":42,"current_version":"0.7.7"})"},
      {R"({"rollback_attempted":false,"rollback_target_version":"0.7.6","last_check_result":{"ok":true},)"
       R"("pending_install_version":"0.7.8","lifecycle_state":"Probation","other":1})",
       R"({"schema_version":1,"last_check_result":{"ok":true},"pending_install_version":"0.7.8",)"
       R"("lifecycle_state":"Probation","rollback_attempted":false,"rollback_target_version":"0.7.6"})"},
      {R"({"rollback_attempted":"no"})", R"({"schema_version":1})"},
      {"[1,2]", R"({"schema_version":1})"},
      {"\xEF\xBB\xBF{}", std::nullopt},
      {R"({"last_check":4)", std::nullopt},
      {"{} \n\t", R"({"schema_version":1})"},
  };
  for (const auto& [text, summary] : cases) EXPECT_EQ(summary_of(text), summary) << text;
  std::filesystem::remove(dir() / "state.json");
  EXPECT_FALSE(read_updater_status(host_.folders()).has_value());
}

}  // namespace
}  // namespace brimvale::host_service::heartbeat
