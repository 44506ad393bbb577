// The updater's state.json: its exact text, the load rules, the lifecycle phase recorder and
// the data folder.

#include <sys/stat.h>

#include "brimvale/base/error.hpp"
#include "mode.hpp"
#include "state.hpp"
#include "updater_test_support.hpp"

namespace brimvale::updater {
namespace {

using testing::UpdaterTest;
using StateStore = UpdaterTest;

constexpr std::string_view kFreshState =
    "{\n  \"reboot_pending\": false,\n  \"pending_install_approved\": false,\n  \"rollback_attempted\": false,\n"
    "  \"schema_version\": 0\n}";

TEST_F(StateStore, AMissingFileIsTheDefaultRecordWhichSavesAsFourMembers) {
  const UpdaterState state = load_state(folders_);
  EXPECT_EQ(state, UpdaterState{});
  save_state(folders_, state);
  EXPECT_EQ(slurp(dir() / "state.json"), kFreshState);
  struct stat st {};
  ASSERT_EQ(::stat((dir() / "state.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(StateStore, EveryFieldInItsOrder) {
  UpdaterState s;
  s.last_check = 1700000000;
  s.last_check_result = "up to date \"0.7.7\"";
  s.current_version = "0.7.7";
  s.pending_install_sha256 = std::string(64, 'a');
  s.rollback_attempted = true;
  s.lifecycle_state = "downloading";
  s.schema_version = 7;
  const std::string expected =
      "{\n  \"last_check\": 1700000000,\n  \"last_check_result\": \"up to date \\\"0.7.7\\\"\",\n"
      "  \"current_version\": \"0.7.7\",\n  \"reboot_pending\": false,\n  \"pending_install_sha256\": \"" +
      std::string(64, 'a') +
      "\",\n  \"pending_install_approved\": false,\n  \"rollback_attempted\": true,\n"
      "  \"lifecycle_state\": \"downloading\",\n  \"schema_version\": 7\n}";
  EXPECT_EQ(state_text(s), expected);
  save_state(folders_, s);
  EXPECT_EQ(load_state(folders_), s);
}

TEST_F(StateStore, LoadTable) {
  struct Case {
    std::string name;
    std::string text;
    bool fails;
  };
  const std::vector<Case> cases = {
      {"byte-order mark", "\xEF\xBB\xBF{\"current_version\":\"0.7.7\",\"schema_version\":7}", false},
      {"unknown member of any value", "{\"x\":{\"y\":[1,null]},\"current_version\":\"0.7.7\",\"schema_version\":7}",
       false},
      {"null optional", "{\"current_version\":null,\"schema_version\":7}", false},
      {"negative interval", "{\"poll_interval_secs\":-1}", true},
      {"fractional probation", "{\"rollback_probation_secs\":1.5}", true},
      {"repeated member", "{\"current_version\":\"1\",\"current_version\":\"2\"}", true},
      {"text after the object", "{} x", true},
      {"null boolean", "{\"reboot_pending\":null}", true},
      {"null schema version", "{\"schema_version\":null}", true},
      {"schema version too wide", "{\"schema_version\":4294967296}", true},
      {"quoted number", "{\"last_check\":\"1\"}", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put(dir() / "state.json", c.text);
    if (c.fails) {
      try {
        (void)load_state(folders_);
        ADD_FAILURE() << "loaded";
      } catch (const Error& e) {
        EXPECT_EQ(e.message(), "parse " + (dir() / "state.json").string());
        EXPECT_TRUE(e.cause());
      }
      continue;
    }
    const UpdaterState state = load_state(folders_);
    EXPECT_EQ(state.schema_version, 7u);
    save_state(folders_, state);
    const std::string saved = slurp(dir() / "state.json");
    EXPECT_EQ(saved.find("\"x\""), std::string::npos);  // unknown members are not carried
    EXPECT_NE(saved.find("\"schema_version\": 7"), std::string::npos);
    EXPECT_EQ(state.current_version.has_value(), c.name != "null optional");
  }
}

TEST_F(StateStore, TextThatIsNotUtf8IsRefusedAsSuch) {
  put(dir() / "state.json", "{\"current_version\":\"\xFF\"}");
  try {
    (void)load_state(folders_);
    ADD_FAILURE() << "loaded";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), (dir() / "state.json").string() + " is not valid UTF-8");
  }
}

TEST_F(StateStore, ASaveThatCannotRenameKeepsTheOldFileAndNamesBothPaths) {
  std::filesystem::create_directories(dir() / "state.json");
  try {
    save_state(folders_, UpdaterState{});
    ADD_FAILURE() << "saved over a folder";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(),
              "rename " + (dir() / "state.json.tmp").string() + " \u2192 " + (dir() / "state.json").string());
  }
  EXPECT_EQ(slurp(dir() / "state.json.tmp"), kFreshState);
}

TEST_F(StateStore, TheLifecyclePhaseIsWrittenOnlyWhenItChanges) {
  // Written by hand, compactly: a save would reformat it.
  const std::string by_hand = R"({"lifecycle_state":"downloading"})";
  put(dir() / "state.json", by_hand);
  record_lifecycle_phase(folders_, std::string("downloading"));
  EXPECT_EQ(slurp(dir() / "state.json"), by_hand);

  record_lifecycle_phase(folders_, std::string("installing"));
  EXPECT_EQ(load_state(folders_).lifecycle_state, "installing");
  record_lifecycle_phase(folders_, std::nullopt);
  EXPECT_EQ(slurp(dir() / "state.json"), kFreshState);
  put(dir() / "state.json", R"({ })");
  record_lifecycle_phase(folders_, std::nullopt);  // already unset: untouched
  EXPECT_EQ(slurp(dir() / "state.json"), "{ }");

  // A corrupt record is replaced by the default one carrying the phase.
  put(dir() / "state.json", R"({"current_version":"0.7.7",)");
  record_lifecycle_phase(folders_, std::string("installing"));
  UpdaterState expected;
  expected.lifecycle_state = "installing";
  EXPECT_EQ(load_state(folders_), expected);
}

TEST_F(StateStore, EveryOperationNeedsTheProgramDataFolder) {
  folders_.program_data.reset();
  const std::vector<std::function<void()>> operations = {
      [&] { (void)load_state(folders_); },
      [&] { save_state(folders_, UpdaterState{}); },
      [&] { ensure_dirs(folders_); },
  };
  for (const auto& operation : operations) {
    try {
      operation();
      ADD_FAILURE() << "went on without a program-data folder";
    } catch (const Error& e) {
      EXPECT_EQ(describe(e), "ProgramData env var not set (very unusual on Windows)");
    }
  }
  record_lifecycle_phase(folders_, std::string("downloading"));  // logs, never throws
}

TEST_F(StateStore, TheDataFoldersAreTheOwnersAndTheLogsPrivate) {
  ensure_dirs(folders_);
  ensure_dirs(folders_);  // existing folders are fine
  const std::vector<std::pair<std::string, unsigned>> expected = {{"bin", 0755}, {"cache", 0755}, {"logs", 0700}};
  for (const auto& [name, mode] : expected) {
    struct stat st {};
    ASSERT_EQ(::stat((dir() / name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 0777, mode) << name;
  }
  // A file where a folder belongs stops the work at that folder, as the system's error.
  std::filesystem::remove_all(dir());
  put(dir() / "cache", "file");
  EXPECT_THROW(ensure_dirs(folders_), std::system_error);
  EXPECT_TRUE(std::filesystem::is_directory(dir() / "bin"));
  EXPECT_FALSE(std::filesystem::exists(dir() / "logs"));
}

// ---- update mode ----

using ModeResolution = UpdaterTest;

TEST_F(ModeResolution, PrecedenceTable) {
  struct Case {
    std::string name;
    std::optional<std::string> override_text;  // update_mode_override, when set
    std::optional<std::string> mode_file;      // mode.json bytes, when present
    std::optional<std::string> organization;   // OrganizationId, when set
    UpdateMode expected;
  };
  const std::vector<Case> cases = {
      {"override wins", "disabled", R"({"update_mode":"auto"})", "org-1", UpdateMode::Disabled},
      {"capitalised override ignored", "Disabled", R"({"update_mode":"auto"})", std::nullopt, UpdateMode::Auto},
      {"override with a blank ignored", " manual", std::nullopt, "org-1", UpdateMode::Auto},
      {"mode file", std::nullopt, R"({"schema_version":1,"update_mode":"manual"})", "org-1", UpdateMode::Manual},
      {"empty mode file", std::nullopt, "{}", "org-1", UpdateMode::Auto},
      {"null mode", std::nullopt, R"({"update_mode":null})", "org-1", UpdateMode::Auto},
      {"other text", std::nullopt, R"({"update_mode":"sometimes"})", std::nullopt, UpdateMode::Manual},
      {"mode file with a byte-order mark", std::nullopt, "\xEF\xBB\xBF{\"update_mode\":\"disabled\"}", std::nullopt,
       UpdateMode::Manual},
      {"repeated mode", std::nullopt, R"({"update_mode":"auto","update_mode":"auto"})", std::nullopt,
       UpdateMode::Manual},
      {"blank organisation", std::nullopt, std::nullopt, "   ", UpdateMode::Manual},
      {"organisation", std::nullopt, std::nullopt, " org-1 ", UpdateMode::Auto},
      {"nothing at all", std::nullopt, std::nullopt, std::nullopt, UpdateMode::Manual},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir());
    registry_.delete_key(kInstallKey);
    if (c.override_text) {
      UpdaterState state;
      state.update_mode_override = c.override_text;
      save_state(folders_, state);
    }
    if (c.mode_file) put(dir() / "mode.json", *c.mode_file);
    if (c.organization) registry_.set_value(kInstallKey, kOrganizationIdValue, platform::RegValue::sz(*c.organization));
    EXPECT_EQ(resolve_update_mode(folders_, registry_), c.expected);
  }
}

TEST_F(ModeResolution, AByteOrderMarkIsAcceptedInStateJsonAlone) {
  put(dir() / "state.json", "\xEF\xBB\xBF{\"update_mode_override\":\"auto\"}");
  EXPECT_EQ(resolve_update_mode(folders_, registry_), UpdateMode::Auto);
}

}  // namespace
}  // namespace brimvale::updater
