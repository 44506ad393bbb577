// The service's side of the dispatcher: the commands of each viewer event, the desktop probe
// run for real, and starting a daemon for the console session.

#include "win/input/dispatcher_client.hpp"

#include <sys/stat.h>

#include <fstream>
#include <limits>

#include "brimvale/base/error.hpp"
#include "brimvale/base/file_io.hpp"
#include "brimvale/logging/logging.hpp"
#include "input_test_support.hpp"

namespace brimvale::host_service::win::input {
namespace {

using namespace input_testing;
namespace dc = input_dispatcher::daemon_command;
namespace ie = proto::input_event;
using Commands = std::vector<input_dispatcher::DaemonCommand>;
using input_dispatcher::DaemonButton;

struct EventCase {
  proto::InputEvent event;
  Commands commands;
};

TEST(CommandsForEvent, EachViewerEventBecomesItsCommands) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<EventCase> cases = {
      {ie::MouseMove{0.25f, 0.75f}, {dc::MouseMoveNorm{0.25f, 0.75f}}},
      {ie::MouseButton{proto::PointerButton::Right, true, 0.5f, 0.5f},
       {dc::MouseMoveNorm{0.5f, 0.5f}, dc::MouseDown{DaemonButton::Right}}},
      {ie::MouseButton{proto::PointerButton::Forward, false, 0.1f, 0.2f},
       {dc::MouseMoveNorm{0.1f, 0.2f}, dc::MouseUp{DaemonButton::Forward}}},
      {ie::MouseButton{proto::PointerButton::Unknown, true, 0.5f, 0.5f}, {}},
      {ie::MouseScroll{0.0f, 1.0f, 0.3f, 0.4f}, {dc::MouseMoveNorm{0.3f, 0.4f}, dc::MouseScroll{0, -1}}},
      {ie::MouseScroll{0.4f, 0.0f, 0.3f, 0.4f}, {}},
      {ie::MouseScroll{1.25f, -100.0f, 0.0f, 0.0f}, {dc::MouseMoveNorm{0.0f, 0.0f}, dc::MouseScroll{2, 120}}},
      {ie::MouseScroll{nan, 3e9f, 0.0f, 0.0f},
       {dc::MouseMoveNorm{0.0f, 0.0f}, dc::MouseScroll{0, std::numeric_limits<std::int32_t>::min()}}},
      {ie::Key{proto::KeyCode::ArrowLeft, true, {}, false}, {dc::KeyDown{0x25, true}}},
      {ie::Key{proto::KeyCode::ArrowLeft, false, {}, true}, {dc::KeyUp{0x25, true}}},
      {ie::Key{proto::KeyCode::Unknown, true, {}, false}, {}},
      {ie::TypeChar{"h\u00e9"}, {dc::Type{"h\u00e9"}}},
      {ie::ClipboardText{"pasted"}, {dc::Type{"pasted"}}},
      {ie::SwapMarker{}, {}},
      {ie::SetClipboardFiles{{"/a"}}, {}},
      {ie::Unknown{}, {}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(commands_for_event(cases[i].event), cases[i].commands) << "case " << i;
  }
}

TEST(DispatcherPipeName, SessionAndLowerCaseDesktop) {
  EXPECT_EQ(dispatcher_pipe_name(1, "Winlogon"), "gf-host-input-1-winlogon");
  EXPECT_EQ(dispatcher_pipe_name(3, "Screen-saver"), "gf-host-input-3-screen-saver");
  EXPECT_EQ(dispatcher_pipe_name(65539, "Default"), "gf-host-input-65539-default");
}

struct DetectCase {
  std::string desktop;
  std::string expected;  // the name, or the start of the error
};

TEST(DetectDesktopViaChild, ReadsTheDetectorsLineFromItsFile) {
  InputWorld world;
  const std::vector<DetectCase> cases = {
      {"Default", "Default"},
      {"Winlogon", "Winlogon"},
      {"Screen-saver", "Screen-saver"},
      // The detector refuses it, and so does the service: it would become part of a pipe name.
      {"a;b", "detector reported an invalid desktop name; log at "},
  };
  for (const auto& c : cases) {
    world.put_console_session(1, ":99", c.desktop);
    try {
      EXPECT_EQ(detect_desktop_via_child(world.host(), kDispatcherBin, 1), c.expected);
    } catch (const Error& e) {
      EXPECT_TRUE(describe(e).starts_with(c.expected)) << describe(e);
    }
  }
  // A successful run leaves no file behind; the refused one stays as its log.
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(world.run_dir() / "tmp")) {
    EXPECT_EQ(read_file(entry.path()), "Error: input desktop name of session 1 is not valid\n");
    ++files;
  }
  EXPECT_EQ(files, 1u);
  struct stat st {};
  ASSERT_EQ(::stat((world.run_dir() / "tmp").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(DetectDesktopViaChild, ADetectorThatWritesNothingFailsAfterTwoSeconds) {
  InputWorld world;
  world.put_console_session(1, ":99", "Default");
  try {
    (void)detect_desktop_via_child(world.host(), "/bin/true", 1);
    ADD_FAILURE() << "no name, yet detected";
  } catch (const Error& e) {
    const std::string text = describe(e);
    const std::string prefix = "detector didn't write desktop name within 2s; log at ";
    ASSERT_TRUE(text.starts_with(prefix)) << text;
    EXPECT_TRUE(std::filesystem::exists(text.substr(prefix.size())));
  }
}

TEST(SpawnDispatcher, AnUnknownDesktopStartsOnDefaultUnderItsOwnPipeName) {
  InputWorld world;
  world.put_console_session(1, "", "Screen-saver");
  log::CaptureLogs logs;
  RunningDispatcher running = spawn_dispatcher(world.host(), kDispatcherBin);
  EXPECT_EQ(running.desktop, "Screen-saver");
  EXPECT_EQ(running.session, 1u);
  EXPECT_EQ(running.pid, static_cast<std::uint32_t>(running.process.pid()));
  EXPECT_TRUE(std::filesystem::exists(world.run_dir() / "gf-host-input-1-screen-saver"));
  const auto lines = logs.lines();
  EXPECT_EQ(count_lines(lines, "WARN brimvale_host_service::win::input: unknown desktop; using Default other=\"Screen-saver\""), 1u);
  EXPECT_EQ(count_lines(lines, "desktop_path=\"WinSta0\\\\Default\""), 1u);
  EXPECT_EQ(count_lines(lines, "INFO brimvale_host_service::win::input: dispatcher up pid=" + std::to_string(running.pid) +
                                   " pipe=\"gf-host-input-1-screen-saver\""),
            1u);
}

TEST(SpawnDispatcher, NoConsoleSessionStartsNothing) {
  InputWorld world;
  try {
    (void)spawn_dispatcher(world.host(), kDispatcherBin);
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(describe(e), "no active console session");
  }
}

// A dispatcher that runs but never serves its pipe is killed, so it cannot hold the name.
TEST(SpawnDispatcher, ADaemonThatCannotBeReachedIsKilled) {
  InputWorld world;
  world.put_console_session(1, "", "Default");
  const auto fake_dir = world.root() / "fake";
  std::filesystem::create_directories(fake_dir);
  const auto fake = fake_dir / "brimvale-input-dispatcher";
  const auto pid_file = world.root() / "daemon.pid";
  std::ofstream(fake) << "#!/bin/sh\n"
                         "if [ \"$1\" = detect-desktop ]; then echo Default; exit 0; fi\n"
                         "echo $$ > " << pid_file.string() << "\nexec sleep 600\n";
  std::filesystem::permissions(fake, std::filesystem::perms::owner_all);
  try {
    (void)spawn_dispatcher(world.host(), fake);
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(describe(e), "could not connect to pipe \\\\.\\pipe\\gf-host-input-1-default within 5000ms");
  }
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(pid_file) && !read_file(pid_file).empty(); }));
  const pid_t pid = std::stoi(read_file(pid_file));
  // Killed, and reaped by the launcher's waiter: the id names no process any more.
  EXPECT_TRUE(eventually([&] { return ::kill(pid, 0) != 0; }));
}

}  // namespace
}  // namespace brimvale::host_service::win::input
