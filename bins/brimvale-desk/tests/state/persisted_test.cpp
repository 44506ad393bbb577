// state.json: the load rules, the exact bytes written, the protected sign-in token and the
// save failures.

#include <sys/stat.h>

#include <thread>

#include "brimvale/base/error.hpp"
#include "brimvale/logging/logging.hpp"
#include "brimvale/platform/data_protection.hpp"
#include "desk_state_test_support.hpp"
#include "lib/persisted_file.hpp"

namespace brimvale::desk {
namespace {

using testing::DeskTest;
using PersistedState = DeskTest;

constexpr std::string_view kStateUser = "7a1e2f3c-0000-4000-8000-00000000000a";

unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

TEST_F(PersistedState, LoadTable) {
  struct Case {
    std::string name;
    std::optional<std::string> text;  // nullopt: no file
    bool readable;
  };
  const std::vector<Case> cases = {
      {"no file", std::nullopt, true},
      {"empty object", "{}", true},
      {"extra key", R"({"conductor_url":"https://x","user_email":"a@b"})", true},
      {"nulls", R"({"auth_token":null,"user_id":null})", true},
      {"byte-order mark", "\xEF\xBB\xBF{}", false},
      {"second auth_token", R"({"auth_token":"a","auth_token":"b"})", false},
      {"user id that is no UUID", R"({"user_id":"nope"})", false},
      {"number for a string", R"({"user_email":5})", false},
      {"text after the object", "{} {}", false},
      {"not UTF-8", "{\"user_email\":\"\xFF\"}", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(state_path());
    if (c.text) put(state_path(), *c.text);
    if (c.readable) {
      const Persisted p = load_persisted(folders_);
      EXPECT_EQ(p.user_email.has_value(), c.name == "extra key");
      EXPECT_FALSE(p.conductor_url);  // memory only, whatever the file says
    } else {
      EXPECT_THROW((void)load_persisted(folders_), Error);
    }
  }
  put(state_path(), "{} x");
  try {
    (void)load_persisted(folders_);
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "parse " + state_path().string());
  }
  put(state_path(), "\xFF");
  try {
    (void)load_persisted(folders_);
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "read " + state_path().string());
  }
}

TEST_F(PersistedState, TheFileHoldsFiveKeysAndTheTokenOnlyProtected) {
  Persisted record;
  record.auth_token = "secret-bearer-token";
  record.user_email = "a@b.example";
  record.user_id = Uuid::parse(kStateUser);
  record.machine_fingerprint = "f1";
  record.conductor_url = "https://memory.only";
  record.device_credential = "device-secret";
  write_persisted(folders_, record);

  const std::string text = slurp(state_path());
  EXPECT_EQ(text.find("secret-bearer-token"), std::string::npos);
  EXPECT_EQ(text.find("device-secret"), std::string::npos);
  EXPECT_EQ(text.find("memory.only"), std::string::npos);
  EXPECT_EQ(mode_of(state_path()), 0600u);
  EXPECT_EQ(mode_of(state_path().parent_path()), 0700u);

  const Persisted back = load_persisted(folders_);
  EXPECT_EQ(back.auth_token, "secret-bearer-token");
  EXPECT_EQ(back.user_id, record.user_id);
  EXPECT_FALSE(back.device_credential);

  Persisted signed_out = back;
  signed_out.auth_token.reset();
  signed_out.user_email.reset();
  signed_out.user_id.reset();
  write_persisted(folders_, signed_out);
  EXPECT_EQ(slurp(state_path()),
            "{\n  \"auth_token\": null,\n  \"user_email\": null,\n  \"user_id\": null,\n"
            "  \"machine_fingerprint\": \"f1\",\n  \"host_display_name\": null\n}");
}

TEST_F(PersistedState, APlainTokenIsTakenAndAForeignOneReadsAsSignedOut) {
  put(state_path(), fmt::format(R"({{"auth_token":"plain-token","user_email":"a@b","user_id":"{}"}})", kStateUser));
  const Persisted plain = load_persisted(folders_);
  EXPECT_EQ(plain.auth_token, "plain-token");
  write_persisted(folders_, plain);
  EXPECT_EQ(slurp(state_path()).find("plain-token"), std::string::npos);  // protected from now on

  // Protected under another user's key: signed out, the other fields kept, one warning.
  const platform::UserDataProtection foreign(temp_.path() / "someone-else");
  put(state_path(), fmt::format(R"({{"auth_token":"{}","user_email":"a@b","user_id":"{}"}})",
                                foreign.protect("their-token"), kStateUser));
  log::CaptureLogs logs;
  const Persisted p = load_persisted(folders_);
  EXPECT_FALSE(p.auth_token);
  EXPECT_EQ(p.user_email, "a@b");
  EXPECT_EQ(p.user_id, Uuid::parse(kStateUser));
  EXPECT_NE(logs.text().find("cannot be unprotected"), std::string::npos);
  EXPECT_EQ(logs.text().find("their-token"), std::string::npos);
}

TEST_F(PersistedState, AFailedSaveNamesItsStepAndKeepsTheTemporary) {
  AppState state(folders_, Persisted{});
  state.update([](Persisted& p) { p.user_email = "a@b"; });
  std::filesystem::create_directories(state_path());  // state.json is a folder: the rename fails
  const auto failure = save_persisted(state);
  const std::string tmp = (state_path().parent_path() / "state.json.tmp").string();
  EXPECT_EQ(failure, "failed to save state: rename " + tmp);
  EXPECT_NE(slurp(tmp).find("\"a@b\""), std::string::npos);
  EXPECT_EQ(state.snapshot().user_email, "a@b");  // memory keeps the change

  AppState lost(DeskFolders{}, Persisted{});
  EXPECT_EQ(save_persisted(lost), "failed to save state: resolve app_config_dir");
}

TEST_F(PersistedState, ConcurrentSavesEachWriteAWholeFile) {
  AppState state(folders_, Persisted{});
  std::vector<std::thread> savers;
  for (int i = 0; i < 8; ++i) {
    savers.emplace_back([&state, i] {
      for (int k = 0; k < 20; ++k) {
        state.update([&](Persisted& p) { p.user_email = fmt::format("user{}@x", i); });
        EXPECT_EQ(save_persisted(state), std::nullopt);
      }
    });
  }
  for (auto& t : savers) t.join();
  const Persisted back = load_persisted(folders_);
  ASSERT_TRUE(back.user_email);
  EXPECT_TRUE(back.user_email->starts_with("user"));
}

}  // namespace
}  // namespace brimvale::desk
