// Sign-in, sign-up, sign-out and the run's conductor URL against the fake conductor on
// loopback, with state.json in a private folder.

#include <algorithm>

#include "account_test_support.hpp"
#include "lib/identity.hpp"
#include "lib/persisted_file.hpp"

namespace brimvale::desk::testing {
namespace {

std::string login_json(std::string_view token, std::string_view user, std::string_view extra = "") {
  return fmt::format(R"({{"token":"{}","user":{},"expires_at":"2001-01-01T00:00:00Z"{}}})", token, user, extra);
}

class AccountCommands : public CommandsTest {
 protected:
  std::string devices_path_ = fmt::format("/api/v1/orgs/{}/devices", kAcctOrg);

  Persisted signed_in_as(std::string_view token) const {
    Persisted p = with_conductor();
    p.auth_token = std::string(token);
    p.user_email = "old@b";
    p.user_id = Uuid::parse("7a1e2f3c-0000-4000-8000-00000000000f");
    return p;
  }
  // A context whose state.json cannot be written: the roaming folder is a file.
  DeskContext unsavable(Persisted initial) {
    put(temp_.path() / "blocked", "x");
    DeskContext c = desk();
    c.app_state = std::make_shared<AppState>(DeskFolders{temp_.path() / "blocked", temp_.path() / "local"},
                                             std::move(initial));
    return c;
  }
};

TEST_F(AccountCommands, SignInKeepsTheUserAndRegistersTheMachine) {
  server_.script("/auth/login", reply_of(200, login_json("tok-1", user_json("new@b"), R"(,"extra":1)")));
  server_.script("/api/v1/me", reply_of(200, user_json("new@b")));
  server_.script(devices_path_, reply_of(200, registration_json()));
  // Signed in as someone else before: the new sign-in replaces them.
  const DeskContext c = desk(signed_in_as("tok-old"));
  log::CaptureLogs logs;
  EXPECT_EQ(call(c, "login", R"({"email":" new@b ","password":"s3cret \"pw\""})"),
            fmt::format(R"(resolve {{"id":"{}","email":"new@b","email_verified":true,"is_admin":false,"default_org_id":"{}"}})",
                        kAcctUser, kAcctOrg));

  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].method + " " + requests[0].path, "POST /auth/login");
  EXPECT_EQ(requests[0].body, R"({"email":" new@b ","password":"s3cret \"pw\""})");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].header("Authorization"), std::nullopt);
  EXPECT_EQ(requests[0].header("X-GF-Client-Class"), "host");
  // Only the sign-in is marked; the registration goes with the new token.
  for (std::size_t i = 1; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].header("X-GF-Client-Class"), std::nullopt) << requests[i].path;
    EXPECT_EQ(requests[i].header("Authorization"), "Bearer tok-1") << requests[i].path;
  }
  EXPECT_EQ(requests[2].path, devices_path_);

  const Persisted after = c.app_state->snapshot();
  EXPECT_EQ(after.auth_token, "tok-1");
  EXPECT_EQ(after.user_email, "new@b");
  EXPECT_EQ(after.user_id, Uuid::parse(kAcctUser));
  EXPECT_EQ(after.device_credential, "dev-cred");
  const Persisted on_disk = load_persisted(folders_);
  EXPECT_EQ(on_disk.auth_token, "tok-1");
  EXPECT_EQ(on_disk.user_email, "new@b");
  for (const auto& line : logs.lines()) {
    EXPECT_EQ(line.find("tok-1"), std::string::npos) << line;
    EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
  }

  // A user without is_admin and default_org_id: accepted, read as false and null; the
  // registration then fails, which is only a warning.
  server_.script("/auth/login", reply_of(200, login_json("tok-2", user_json("c@d", false))));
  server_.script("/api/v1/me", reply_of(200, user_json("c@d", false)));
  const DeskContext fresh = desk(with_conductor());
  log::CaptureLogs warned;
  EXPECT_EQ(call(fresh, "login", R"({"email":"c@d","password":""})"),
            fmt::format(R"(resolve {{"id":"{}","email":"c@d","email_verified":true,"is_admin":false,"default_org_id":null}})",
                        kAcctUser));
  const auto lines = untimed(warned);
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      " WARN brimvale_desk_lib: post-login auto-register failed; start-session will retry "
                      "error=conductor did not surface a default_org_id"),
            lines.end());
  EXPECT_EQ(fresh.app_state->auth_token(), "tok-2");
}

TEST_F(AccountCommands, RefusedSignInChangesNothing) {
  struct Case {
    std::string name;
    ScriptedReply reply;
    std::string answer_prefix;
  };
  const Case cases[] = {
      {"wrong password", reply_of(401, R"({"error":"invalid credentials"})"),
       R"(reject "401 Unauthorized: invalid credentials")"},
      {"no expires_at", reply_of(200, fmt::format(R"({{"token":"t","user":{}}})", user_json())),
       R"(reject "decode: missing field `expires_at` at line 1 column )"},
      {"not a date", reply_of(200, fmt::format(R"({{"token":"t","user":{},"expires_at":"soon"}})", user_json())),
       R"(reject "decode: )"},
      {"token twice", reply_of(200, R"({"token":"t","token":"u"})"), R"(reject "decode: duplicate field `token`)"},
  };
  for (const bool before_signed_in : {false, true}) {
    const Persisted initial = before_signed_in ? signed_in_as("tok-old") : with_conductor();
    const DeskContext c = desk(initial);
    write_persisted(folders_, initial);
    const std::string file_before = slurp(state_path());
    for (const auto& k : cases) {
      server_.script("/auth/login", k.reply);
      const std::size_t before = server_.request_count();
      const std::string answer = call(c, "login", R"({"email":"a@b","password":"p"})");
      EXPECT_TRUE(answer.starts_with(k.answer_prefix)) << k.name << ": " << answer;
      EXPECT_EQ(server_.request_count(), before + 1) << k.name;  // no registration
      EXPECT_TRUE(c.app_state->snapshot() == initial) << k.name;
      EXPECT_EQ(slurp(state_path()), file_before) << k.name;
    }
  }
}

TEST_F(AccountCommands, SignInWhoseSaveFails) {
  server_.script("/auth/login", reply_of(200, login_json("tok-1", user_json())));
  const DeskContext c = unsavable(with_conductor());
  const std::string answer = call(c, "login", R"({"email":"a@b","password":"p"})");
  EXPECT_TRUE(answer.starts_with(R"(reject "failed to save state: mkdir )")) << answer;
  // Signed in for this run; nothing registered.
  EXPECT_EQ(c.app_state->auth_token(), "tok-1");
  EXPECT_EQ(request_lines(), std::vector<std::string>{"POST /auth/login"});
}

TEST_F(AccountCommands, CredentialsNeverGoOverPlainHttpToAnotherMachine) {
  Persisted remote;
  remote.conductor_url = "http://conductor.example";
  const std::string refusal =
      R"(transport: refusing to send credentials over plain http to conductor.example (use https, or set InsecureMode to \"1\"))";
  EXPECT_EQ(call(desk(remote), "login", R"({"email":"a@b","password":"p"})"), R"(reject ")" + refusal + "\"");
  EXPECT_EQ(call(desk(remote), "signup", R"({"email":"a@b","password":"p"})"), R"(reject ")" + refusal + "\"");
}

TEST_F(AccountCommands, SignUpStoresNothing) {
  server_.script("/auth/signup", reply_of(201, user_json("n@b")));
  const DeskContext c = desk(with_conductor());
  EXPECT_EQ(call(c, "signup", R"({"email":"n@b","password":"p"})"),
            fmt::format(R"(resolve {{"id":"{}","email":"n@b","email_verified":true,"is_admin":false,"default_org_id":"{}"}})",
                        kAcctUser, kAcctOrg));
  const auto r = server_.requests().back();
  EXPECT_EQ(r.body, R"({"email":"n@b","password":"p"})");
  EXPECT_EQ(r.header("X-GF-Client-Class"), std::nullopt);
  EXPECT_EQ(r.header("Authorization"), std::nullopt);
  EXPECT_TRUE(c.app_state->snapshot() == with_conductor());
  EXPECT_FALSE(std::filesystem::exists(state_path()));

  server_.script("/auth/signup", reply_of(409, R"({"error":"email taken"})"));
  EXPECT_EQ(call(c, "signup", R"({"email":"n@b","password":"p"})"), R"(reject "409 Conflict: email taken")");
  EXPECT_EQ(call(c, "signup", R"({"email":"n@b"})"), R"(reject "command signup missing required key password")");
  EXPECT_EQ(call(c, "login", R"({"password":5})"), R"(reject "command login missing required key email")");
}

TEST_F(AccountCommands, SignOut) {
  Persisted held = signed_in_as("tok-9");
  held.device_credential = "dev-cred";
  held.machine_fingerprint = "fp";
  struct Case {
    std::string name;
    std::optional<ScriptedReply> reply;  // none: the conductor is unreachable
  };
  const Case cases[] = {{"accepted", reply_of(204, "")},
                        {"refused", reply_of(500, R"({"error":"boom"})")},
                        {"unreachable", std::nullopt}};
  for (const auto& k : cases) {
    Persisted initial = held;
    std::optional<FakeConductor> gone;
    if (k.reply) {
      server_.script("/auth/logout", *k.reply);
    } else {
      gone.emplace();
      initial.conductor_url = gone->base_url();
      gone.reset();  // nobody listens there any more
    }
    const DeskContext c = desk(initial);
    const std::size_t before = server_.request_count();
    EXPECT_EQ(call(c, "logout"), "resolve null") << k.name;
    const Persisted after = c.app_state->snapshot();
    EXPECT_FALSE(after.auth_token || after.user_email || after.user_id) << k.name;
    EXPECT_EQ(after.device_credential, "dev-cred") << k.name;
    EXPECT_EQ(after.machine_fingerprint, "fp") << k.name;
    EXPECT_EQ(after.conductor_url, initial.conductor_url) << k.name;
    EXPECT_FALSE(load_persisted(folders_).auth_token) << k.name;
    if (k.reply) {
      ASSERT_EQ(server_.request_count(), before + 1) << k.name;
      const auto r = server_.requests().back();
      EXPECT_EQ(r.method + " " + r.path, "POST /auth/logout");
      EXPECT_EQ(r.header("Authorization"), "Bearer tok-9");
      EXPECT_EQ(r.header("Content-Length"), "0");
      EXPECT_EQ(r.body, "");
      EXPECT_EQ(r.header("X-GF-Client-Class"), std::nullopt);
    }
  }

  // Signed out already: nothing sent, state.json rewritten with the sign-in keys null.
  Persisted signed_out = with_conductor();
  signed_out.machine_fingerprint = "fp";
  put(state_path(), R"({"auth_token":"stale","user_email":"x@y","user_id":null,"machine_fingerprint":"fp","host_display_name":null})");
  const std::size_t before = server_.request_count();
  EXPECT_EQ(call(desk(signed_out), "logout"), "resolve null");
  EXPECT_EQ(server_.request_count(), before);
  Persisted expected_file;
  expected_file.machine_fingerprint = "fp";
  EXPECT_EQ(slurp(state_path()), persisted_text(expected_file));

  // A save that fails: signed out in memory, the conductor not told.
  const DeskContext c = unsavable(signed_in_as("tok-9"));
  const std::string answer = call(c, "logout");
  EXPECT_TRUE(answer.starts_with(R"(reject "failed to save state: )")) << answer;
  EXPECT_FALSE(c.app_state->auth_token());
  EXPECT_EQ(server_.request_count(), before);
}

TEST_F(AccountCommands, ConductorUrlOfThisRun) {
  struct Case {
    std::string_view url;
    std::string answer;
    std::optional<std::string> stored;
  };
  const Case cases[] = {
      {"https://c.example/", "resolve null", "https://c.example"},
      {"https://c.example///", "resolve null", "https://c.example"},
      {" https://c.example/x ", "resolve null", " https://c.example/x "},
      {"", R"(reject "URL is empty")", std::nullopt},
      {"///", R"(reject "URL is empty")", std::nullopt},
  };
  for (const auto& k : cases) {
    const DeskContext c = desk();
    EXPECT_EQ(call(c, "set_conductor_url", json::to_json(std::string(k.url)).insert(0, R"({"url":)") + "}"), k.answer)
        << k.url;
    EXPECT_EQ(c.app_state->snapshot().conductor_url, k.stored) << k.url;
    if (k.stored) {
      EXPECT_EQ(current_conductor_url(*c.app_state), *k.stored);
      // A memory-only choice: the file holds no URL, so a restart forgets it.
      EXPECT_EQ(load_persisted(folders_).conductor_url, std::nullopt);
      EXPECT_EQ(slurp(state_path()).find("c.example"), std::string::npos);
    }
  }
  // A later command goes to the URL set.
  server_.script("/auth/signup", reply_of(200, user_json()));
  const DeskContext c = desk();
  EXPECT_EQ(call(c, "set_conductor_url", fmt::format(R"({{"url":"{}//"}})", server_.base_url())), "resolve null");
  EXPECT_TRUE(call(c, "signup", R"({"email":"a@b","password":"p"})").starts_with("resolve "));
  EXPECT_EQ(server_.requests().back().path, "/auth/signup");

  const DeskContext blocked = unsavable({});
  const std::string answer = call(blocked, "set_conductor_url", R"({"url":"https://d.example"})");
  EXPECT_TRUE(answer.starts_with(R"(reject "failed to save state: )")) << answer;
  EXPECT_EQ(blocked.app_state->snapshot().conductor_url, "https://d.example");
}

}  // namespace
}  // namespace brimvale::desk::testing
