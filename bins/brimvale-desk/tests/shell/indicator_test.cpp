// update_connected_indicator from many threads at once: each call runs whole on the main
// loop, so the recorded snapshot, the indicator window and what the pages heard last always
// agree, and every call reaches the pages.

#include <thread>

#include "brimvale/platform/host.hpp"
#include "lib/session_snapshot.hpp"
#include "shell/desk_app_shell.hpp"
#include "web_view_support.hpp"

namespace brimvale::desk::testing {
namespace {

class IndicatorUpdates : public WebViewTest {
 protected:
  IndicatorUpdates() {
    // The set-up step writes the user's autostart entry and reads state.json: both stay in
    // the test's folder.
    const auto& t = temp_.path();
    for (const auto& [name, sub] : {std::pair{"HOME", "home"}, {"XDG_CONFIG_HOME", "config"}, {"XDG_STATE_HOME", "state"}}) {
      std::filesystem::create_directories(t / sub);
      ::setenv(name, (t / sub).c_str(), 1);
    }
    host_ = platform::Host::from_environment(platform::Environment{
        {"BRIMVALE_RUN_DIR", (t / "run").string()},
        {"BRIMVALE_REGISTRY", (t / "registry.json").string()},
        {"BRIMVALE_PROGRAM_DATA", (t / "programdata").string()},
        {"XDG_STATE_HOME", (t / "state").string()},
        {"XDG_CONFIG_HOME", (t / "config").string()}});
  }
  std::unique_ptr<platform::Host> host_;
};

TEST_F(IndicatorUpdates, ConcurrentCallersLeaveTheCellTheWindowAndThePagesAgreeing) {
  auto app = std::make_shared<ShellApp>(
      ShellApp::Parts{main_, windows_, host_.get(), &rt_, std::nullopt, temp_.path() / "tray", false});
  app->create_main_window();
  wait_for_page("main", "document.readyState === 'complete' && !!window.brimvaleDesk");
  page("main", "window.heard = []; await window.brimvaleDesk.listen('session-event', (p) => window.heard.push(p)); return true;");
  app->setup_app(false);
  ASSERT_NE(app->context(), nullptr);

  constexpr int kThreads = 4;
  constexpr int kCallsEach = 15;
  std::atomic<int> finished{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < kThreads; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < kCallsEach; ++i) {
        SessionSnapshot s;
        s.status = (i + t) % 2 == 0 ? proto::CodeSessionPhase::Paired : proto::CodeSessionPhase::Waiting;
        s.code = std::to_string(t) + "-" + std::to_string(i);
        app->update_connected_indicator(s);
      }
      ++finished;
    });
  }
  run_main_until([&] { return finished == kThreads; });
  for (auto& c : callers) c.join();

  const auto last = app->context()->session_state->get();
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->status == proto::CodeSessionPhase::Paired, windows_->exists(kIndicatorLabel));
  const int calls = 1 + kThreads * kCallsEach;  // the set-up step's idle snapshot first
  wait_for_page("main", "window.heard.length === " + std::to_string(calls));
  EXPECT_EQ(page("main", "return window.heard[0];"), R"({"status":"idle","code":null,"message":null,"relay":null})");
  EXPECT_EQ(page("main", "return window.heard[window.heard.length - 1];"), serialize_session_snapshot(*last));

  // The last call wins outright.
  std::thread([&] {
    SessionSnapshot idle;
    idle.status = proto::CodeSessionPhase::Idle;
    app->update_connected_indicator(idle);
  }).detach();
  run_main_until([&] {
    const auto now = app->context()->session_state->get();
    return now && now->status == proto::CodeSessionPhase::Idle;
  });
  EXPECT_FALSE(windows_->exists(kIndicatorLabel));
}

}  // namespace
}  // namespace brimvale::desk::testing
