// The brimvale-desk program itself under a private X server (1920 x 1080) and a private
// session bus with a StatusNotifierWatcher: its command line and exit codes, the main window,
// the tray's menu, close-to-tray, --tray starts, second launches, Quit, and the connected
// indicator driven by a scripted host service on the ui pipe.

#include <map>

#include "desk_program_support.hpp"
#include "shell/desk_app_shell.hpp"
#include "web_view_support.hpp"

namespace brimvale::desk::testing {
namespace {

TEST_F(DeskProgram, CommandLineAnswersAndExitCodes) {
  struct Case {
    std::vector<std::string> args;
    int code;
    const char* output;
  };
  const Case cases[] = {
      {{"--version"}, 0, "brimvale-desk 0.7.7\n"},
      {{"-V"}, 0, "brimvale-desk 0.7.7\n"},
      {{"--help"}, 0, "Brimvale host (GUI)"},
      {{"--conductor"}, 2, "--conductor"},
      {{"--unknown"}, 2, "--unknown"},
  };
  for (const auto& c : cases) {
    auto desk = launch(c.args);
    EXPECT_EQ(desk->wait(), c.code) << c.args[0];
    EXPECT_NE(desk->output().find(c.output), std::string::npos) << desk->output();
  }
  EXPECT_EQ(launch({"--version"})->wait(), 0);
  // Nothing ran past the command line: no log folder.
  EXPECT_FALSE(std::filesystem::exists(temp_.path() / "local" / "Brimvale"));

  // Without a display the shell cannot be built. The log was open by then: appended to, never
  // truncated, under LOCALAPPDATA, else under the program-data folder.
  std::filesystem::create_directories(log_path().parent_path());
  std::ofstream(log_path()) << "an earlier launch\n";
  auto headless = launch({}, {"DISPLAY"});
  EXPECT_EQ(headless->wait(), 101) << headless->output();
  EXPECT_TRUE(log_text().starts_with("an earlier launch\n")) << log_text();
  auto elsewhere = launch({}, {"DISPLAY", "LOCALAPPDATA"});
  EXPECT_EQ(elsewhere->wait(), 101) << elsewhere->output();
  EXPECT_TRUE(std::filesystem::exists(temp_.path() / "programdata" / "Brimvale" / "brimvale-desk.log"));
}

TEST_F(DeskProgram, MainWindowTrayMenuCloseToTraySecondLaunchesAndQuit) {
  auto desk = launch({});
  const Window main = wait_for_window("Brimvale Host");
  wait_for_viewable(main, true);
  const auto shown = state_of(main);
  EXPECT_EQ(std::pair(shown.width, shown.height), std::pair(480, 520));
  wait_for_log("DIAG emit session-event status=idle has_code=false has_password=false");
  EXPECT_EQ(screenshot(main, "main.png"), std::pair(480, 520));

  const std::string item = watcher_.wait_for_item();
  const auto props = watcher_.properties(item);
  EXPECT_EQ(props.id, "brimvale-desk-tray");
  EXPECT_EQ(props.title, "Brimvale Host");
  std::vector<std::string> labels;
  std::map<std::string, std::int32_t> ids;
  for (const auto& entry : watcher_.menu(item)) {
    labels.push_back(entry.label);
    ids[entry.label] = entry.id;
  }
  EXPECT_EQ(labels, (std::vector<std::string>{"Show", "Hide", "Quit Brimvale Host"}));

  // The close button hides the window; the process stays.
  request_close(main);
  wait_for_viewable(main, false);
  watcher_.click_menu_item(item, ids["Show"]);
  wait_for_viewable(main, true);
  watcher_.click_menu_item(item, ids["Hide"]);
  wait_for_viewable(main, false);
  // The icon's click (a panel's secondary activation) toggles the window.
  watcher_.secondary_activate(item);
  wait_for_viewable(main, true);
  watcher_.secondary_activate(item);
  wait_for_viewable(main, false);

  // A second launch with --tray changes nothing; one without surfaces the window. Both end 0.
  auto quiet = launch({"--tray"});
  wait_for_log("second brimvale-desk launch with --tray; ignoring (autostart double-fire)");
  EXPECT_EQ(quiet->wait(), 0);
  EXPECT_FALSE(state_of(main).viewable);
  auto second = launch({});
  wait_for_log("second brimvale-desk launch detected; surfacing existing window");
  EXPECT_EQ(second->wait(), 0);
  wait_for_viewable(main, true);

  watcher_.click_menu_item(item, ids["Quit Brimvale Host"]);
  EXPECT_EQ(desk->wait(), 0);
}

TEST_F(DeskProgram, ATrayStartKeepsTheWindowUnmappedWithTheTrayRegistered) {
  auto desk = launch({"--tray"});
  wait_for_log("--tray launch; main window hidden to system tray");
  const Window main = wait_for_window("Brimvale Host");
  EXPECT_FALSE(state_of(main).viewable);
  const std::string item = watcher_.wait_for_item();
  EXPECT_EQ(watcher_.properties(item).id, "brimvale-desk-tray");
  wait_for_log("DIAG emit session-event status=idle");
  EXPECT_FALSE(state_of(main).viewable);
  desk->signal(SIGTERM);
  desk->wait();
}

TEST_F(DeskProgram, APairedPushOpensTheIndicatorInTheCornerItFollowsTheScreenAndIdleClosesIt) {
  platform::NamedPipes pipes(temp_.path() / "run");
  auto listener = pipes.listen(R"(\\.\pipe\brimvale-host-ui)");
  auto desk = launch({});
  PipePeer first = accept_hello(listener);
  PipePeer second = accept_hello(listener);
  // The link loop asks for the status at once; the reflector only listens.
  std::optional<std::string> asked;
  run_main_until([&] {
    pollfd both[2] = {{first.fd(), POLLIN, 0}, {second.fd(), POLLIN, 0}};
    return ::poll(both, 2, 0) > 0;
  });
  pollfd p{first.fd(), POLLIN, 0};
  PipePeer& reflector = ::poll(&p, 1, 0) == 1 ? second : first;
  const std::string item = watcher_.wait_for_item();
  wait_for_log("DIAG emit session-event status=idle");

  reflector.send_frame(
      R"({"kind":"code_session_status","status":"paired","code":"ABC 12","viewer_name":"Help Desk \u00fc"})");
  wait_for_log("connected-indicator: opened x=1620.0 y=870.0");
  const Window indicator = wait_for_window("Brimvale");
  wait_for_viewable(indicator, true);
  EXPECT_EQ(state_of(indicator), (XWindowState{1620, 870, 280, 150, true}));
  EXPECT_EQ(screenshot(indicator, "indicator.png"), std::pair(280, 150));
  const auto tinted = watcher_.wait_for_properties(
      item, [](const auto& props) { return props.title == "Brimvale Host \u2014 viewer connected"; });
  // The icon shown while paired is the tinted default icon.
  const auto expected = shell::tint_connected(default_icon_of(embedded_asset_table()));
  EXPECT_EQ(icon_pixels(tinted), expected.pixels);

  // A close request on the indicator hides the main window and leaves the indicator open.
  const Window main = wait_for_window("Brimvale Host");
  wait_for_viewable(main, true);
  request_close(indicator);
  wait_for_viewable(main, false);
  EXPECT_TRUE(state_of(indicator).viewable);

  // A second paired push leaves the open window as it is.
  reflector.send_frame(R"({"kind":"code_session_status","status":"paired","code":"XYZ","viewer_name":"Other"})");
  wait_for_log("DIAG update_connected_indicator status=paired paired=true window_exists=true");
  EXPECT_EQ(find_window("Brimvale"), indicator);

  // The screen shrinks: the window follows its corner.
  x_.resize(1280, 720);
  wait_for_log("connected-indicator: repositioned after display change x=980.0 y=510.0");
  run_main_until([&] { return state_of(indicator).x == 980 && state_of(indicator).y == 510; });

  reflector.send_frame(R"({"kind":"code_session_status","status":"idle"})");
  wait_for_log("connected-indicator: destroyed status=idle");
  run_main_until([&] { return find_window("Brimvale") == 0; });
  const auto plain = watcher_.wait_for_properties(item, [](const auto& props) { return props.title == "Brimvale Host"; });
  EXPECT_EQ(icon_pixels(plain), default_icon_of(embedded_asset_table()).pixels);

  reflector.send_frame(R"({"kind":"code_session_status","status":"error","message":"gone"})");
  wait_for_log("connected-indicator: no window to close status=error");
  wait_for_log("DIAG emit session-event status=error has_code=false has_password=false");
  desk->signal(SIGTERM);
  desk->wait();
}

TEST_F(DeskProgram, ALogFolderThatCannotBeMadeLeavesStandardOutputAlone) {
  // LOCALAPPDATA names a file: no folder can be made below it.
  const auto blocker = temp_.path() / "not-a-folder";
  std::ofstream(blocker) << "x";
  auto desk = launch({"--tray"}, {"LOCALAPPDATA=" + blocker.string()});
  bool started = false;
  while (auto line = desk->read_line()) {
    if (line->find("INFO brimvale_desk_lib: DIAG emit session-event status=idle") != std::string::npos) {
      started = true;
      break;
    }
  }
  EXPECT_TRUE(started) << desk->output();
  EXPECT_FALSE(std::filesystem::exists(temp_.path() / "programdata" / "Brimvale"));
  desk->signal(SIGTERM);
  desk->wait();
}

}  // namespace
}  // namespace brimvale::desk::testing
