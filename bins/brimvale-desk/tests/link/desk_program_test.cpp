// The brimvale-desk program as the service supervisor starts it: with --tray, it opens its link
// and its reflector connections to the ui pipe of the run folder it is given.

#include <signal.h>
#include <sys/wait.h>

#include "brimvale/testing/xvfb.hpp"
#include "link_test_support.hpp"

namespace brimvale::desk::testing {
namespace {

// The program's windows need a display; the tray finds no session bus and is left out.
class DeskProgramTest : public LinkTest {
 protected:
  brimvale::testing::Xvfb xvfb;
};

TEST_F(DeskProgramTest, TheProgramKeepsItsTwoConnections) {
  ScriptedService service(pipes);
  platform::PosixProcessLauncher launcher;
  platform::LaunchRequest request;
  request.program = BRIMVALE_DESK_BIN;
  request.args = {"--tray"};
  std::filesystem::create_directories(dir.path() / "xdg-run");
  std::filesystem::permissions(dir.path() / "xdg-run", std::filesystem::perms::owner_all);
  request.environment = {"BRIMVALE_RUN_DIR=" + pipes.run_dir().string(), "BRIMVALE_LOG=off",
                         "DISPLAY=" + xvfb.name(), "NO_AT_BRIDGE=1", "HOME=" + dir.path().string(),
                         "XDG_RUNTIME_DIR=" + (dir.path() / "xdg-run").string(),
                         "LOCALAPPDATA=" + (dir.path() / "local").string()};
  auto desk = launcher.launch(request);

  PipePeer first = service.accept_hello();
  PipePeer second = service.accept_hello();
  // One is the link loop, which asks for the status at once; the reflector never writes.
  pollfd both[2] = {{first.fd(), POLLIN, 0}, {second.fd(), POLLIN, 0}};
  ASSERT_EQ(::poll(both, 2, static_cast<int>(std::chrono::milliseconds(kLinkWaitLimit).count())), 1);
  PipePeer& link = (both[0].revents & POLLIN) != 0 ? first : second;
  EXPECT_EQ(link.expect_frame(), R"({"kind":"query_status"})");
  EXPECT_TRUE(desk.process.terminate());
  desk.process.close();
}

}  // namespace
}  // namespace brimvale::desk::testing
