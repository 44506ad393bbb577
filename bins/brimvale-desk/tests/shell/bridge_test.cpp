// The page bridge end to end: a real WebKit view on the app scheme, the desk's dispatcher
// behind invoke, events delivered into the page, the indicator's narrow bridge, the opener's
// schemes and the pages' policy.

#include "web_view_support.hpp"

#include "brimvale/logging/logging.hpp"
#include "lib/session_snapshot.hpp"

namespace brimvale::desk::testing {
namespace {

class BridgeTest : public WebViewTest {};

TEST_F(BridgeTest, InvokeReachesTheDispatcherAndAnswersWithItsValueOrItsText) {
  open("main", "/");
  EXPECT_EQ(page("main", "return await window.brimvaleDesk.invoke('get_rotation_policy');"),
            R"({"rotate_code_on_disconnect":false,"rotate_password_on_disconnect":false,"lock_host_on_disconnect":false})");
  EXPECT_EQ(page("main", "return await window.brimvaleDesk.invoke('last_session_event');"), "null");

  SessionSnapshot paired;
  paired.status = proto::CodeSessionPhase::Paired;
  paired.code = "123-456-789";
  context_.session_state->record(paired);
  EXPECT_EQ(page("main", "return await window.brimvaleDesk.invoke('last_session_event', {});"),
            serialize_session_snapshot(paired));

  const std::string rejection = "try { await window.brimvaleDesk.invoke(%s); return 'resolved'; } catch (e) { return e; }";
  auto rejected = [&](const std::string& call) {
    std::string body = rejection;
    body.replace(body.find("%s"), 2, call);
    return page("main", body);
  };
  EXPECT_EQ(rejected("'get_Rotation_policy'"), R"("Command get_Rotation_policy not found")");
  EXPECT_EQ(rejected("'diag_log', {}"), R"("command diag_log missing required key msg")");
  EXPECT_EQ(rejected("'diag_log'"), R"("command diag_log missing required key msg")");
  EXPECT_EQ(page("main", "return await window.brimvaleDesk.appVersion();"), R"("9.9.9")");
  EXPECT_EQ(page("main", "return window.brimvaleDesk.currentWindow().label;"), R"("main")");

  const auto shot = save_window_png(windows_->native_window("main"), temp_.path() / "main.png");
  EXPECT_EQ(shot, (std::pair{480, 520}));
}

TEST_F(BridgeTest, EventPayloadsArriveAsDataNeverAsScript) {
  open("main", "/");
  page("main",
       "window.got = []; window.other = 0;"
       "window.stop = await window.brimvaleDesk.listen('session-event', (p) => window.got.push(p));"
       "await window.brimvaleDesk.listen('other', () => { window.other += 1; }); return true;");
  const std::string payload =
      R"({"status":"error","message":"he said \"hi\" </script><script>window.pwned=1</script>","code":"'); window.pwned=2; ('"})";
  windows_->emit_all("session-event", payload);
  wait_for_page("main", "window.got.length === 1");
  EXPECT_EQ(page("main", "return window.got[0];"), payload);
  EXPECT_EQ(page("main", "return typeof window.pwned;"), R"("undefined")");

  // After unlisten the handler hears nothing; the later event shows the earlier was delivered.
  page("main", "window.stop(); return true;");
  windows_->emit_all("session-event", payload);
  windows_->emit_all("other", "null");
  wait_for_page("main", "window.other === 1");
  EXPECT_EQ(page("main", "return window.got.length;"), "1");
}

TEST_F(BridgeTest, TheIndicatorListensAndHidesOrDestroysItselfButInvokesNothing) {
  open("main", "/");
  open("indicator", "/other.html", BridgeAccess::ListenOnly);
  EXPECT_EQ(page("indicator",
                 "return [typeof window.brimvaleDesk.invoke, typeof window.brimvaleDesk.openUrl,"
                 " typeof window.webkit.messageHandlers.brimvaleInvoke,"
                 " typeof window.webkit.messageHandlers.brimvaleOpenUrl, typeof window.brimvaleDesk.listen];"),
            R"(["undefined","undefined","undefined","undefined","function"])");
  EXPECT_EQ(page("indicator", "return [window.brimvaleDesk.currentWindow().label, window.brimvaleDesk.currentWindow.label];"),
            R"(["indicator","indicator"])");

  page("indicator", "await window.brimvaleDesk.currentWindow().hide(); return true;");
  run_main_until([&] { return !windows_->is_visible("indicator"); });
  EXPECT_TRUE(windows_->is_visible("main"));

  windows_->show("indicator");
  page("indicator", "await window.brimvaleDesk.currentWindow().destroy(); return true;");
  run_main_until([&] { return !windows_->exists("indicator"); });
  EXPECT_TRUE(windows_->exists("main"));
}

TEST_F(BridgeTest, OpenUrlAndTheLinkOpenerTakeOnlyWebMailAndPhoneLinks) {
  std::vector<std::string> opened;
  windows_->set_url_opener([&](const std::string& url) { opened.push_back(url); });
  open("main", "/");
  const std::string refused = R"("only http, https, mailto and tel links can be opened")";
  for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "brimvale://localhost/v2"}) {
    EXPECT_EQ(page("main", std::string("try { await window.brimvaleDesk.openUrl('") + url +
                               "'); return 'opened'; } catch (e) { return e; }"),
              refused)
        << url;
  }
  EXPECT_TRUE(opened.empty());
  EXPECT_EQ(page("main", "return await window.brimvaleDesk.openUrl('https://brimvale.example/legal/terms') ?? null;"),
            "null");
  EXPECT_EQ(opened, (std::vector<std::string>{"https://brimvale.example/legal/terms"}));

  // A left click on a target=_blank link goes to the opener; a file: link does not.
  page("main",
       "for (const href of ['file:///etc/passwd', 'mailto:help@brimvale.example']) {"
       "  const a = document.createElement('a'); a.href = href; a.target = '_blank'; a.textContent = href;"
       "  document.body.appendChild(a); a.click(); }"
       "return true;");
  run_main_until([&] { return opened.size() == 2; });
  EXPECT_EQ(opened.back(), "mailto:help@brimvale.example");
  EXPECT_EQ(page("main", "return location.href;"), R"("brimvale://localhost/")");
}

TEST_F(BridgeTest, PagesRunOnlyTheirOwnScriptsAndStayOnTheAppOrigin) {
  open("main", "/");
  wait_for_page("main", "window.fixtureModule === 'ran'");
  EXPECT_EQ(page("main", "return window.fixtureInline;"), R"("ran")");

  // An inline script the entry page does not carry is refused by the policy; routes fall
  // back along the serving order.
  open("other", "/other");
  EXPECT_EQ(page("other", "return [document.title, typeof window.otherInline];"), R"(["Fixture other","undefined"])");
  open("docs", "/docs");
  EXPECT_EQ(page("docs", "return document.title;"), R"("Fixture docs")");
  open("route", "/v2/setup");
  EXPECT_EQ(page("route", "return [document.title, location.pathname];"), R"(["Fixture entry","/v2/setup"])");

  log::CaptureLogs logs;
  // Navigates after the call has answered, so the call never outlives its document.
  page("main", "setTimeout(() => { location.href = 'https://example.invalid/'; }, 0); return true;");
  run_main_until([&] { return logs.text().find("navigation away from the app refused") != std::string::npos; });
  EXPECT_EQ(page("main", "return location.href;"), R"("brimvale://localhost/")");
  EXPECT_NE(logs.text().find(R"(uri="https://example.invalid/")"), std::string::npos) << logs.text();
}

TEST_F(BridgeTest, LocalStorageOfTheAppOriginIsKeptUnderTheDataFolder) {
  open("main", "/");
  EXPECT_EQ(page("main", "localStorage.setItem('bv-host-terms-accepted-version', '2026-06-26'); return location.origin;"),
            R"("brimvale://localhost")");
  const auto data = temp_.path() / "webview" / "data";
  auto stored = [&] {
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(data, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      std::string name = it->path().filename().string();
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (it->is_regular_file() && name.find("localstorage") != std::string::npos) return true;
    }
    return false;
  };
  run_main_until(stored);
}

}  // namespace
}  // namespace brimvale::desk::testing
