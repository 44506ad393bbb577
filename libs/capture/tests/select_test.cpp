// Choosing a back-end: GF_ENABLE_IDD, the shared section first and no fall-back from a
// broken one, the shared-memory probe and the plain fall-back, the broker's explicit monitor.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <optional>
#include <string>
#include <vector>

#include "brimvale/capture/capture.hpp"
#include "brimvale/capture/select.hpp"
#include "brimvale/logging/logging.hpp"
#include "brimvale/platform/host.hpp"
#include "brimvale/testing/error_text.hpp"
#include "brimvale/testing/idd_producer.hpp"
#include "brimvale/testing/other_account.hpp"
#include "capture_test_util.hpp"
#include "brimvale/testing/xvfb.hpp"

namespace brimvale::capture {
namespace {

using brimvale::testing::error_text;
using brimvale::testing::IddProducer;
using brimvale::testing::Xvfb;

// The back-end a selector chose, by the text its next_frame gives before start.
std::string kind_of(Capture& capture) {
  const std::string text = error_text([&] { capture.next_frame(); });
  if (text == "capture not started — call start() first") return "shared section";
  if (text == "DDA capture not started — call start() first") return "shared memory";
  if (text == "BitBlt capture not started — call start() first") return "plain";
  return text;
}

// The selector lines of the capture log, from the level on.
std::vector<std::string> selector_lines(const log::CaptureLogs& logs) {
  std::vector<std::string> out;
  for (const auto& line : logs.lines()) {
    const auto at = line.find("brimvale_capture: ");
    if (at != std::string::npos) out.push_back(line.substr(line.rfind(' ', at - 2) + 1));
  }
  return out;
}

TEST(CaptureSelection, EnableIddValues) {
  struct Case {
    const char* value;
    bool enabled;
  };
  const std::vector<Case> cases = {
      {"1", true},     {"true", true},   {"TRUE", true}, {"yes", true},  {"YES", true},
      {nullptr, false}, {"", false},     {"True", false}, {"Yes", false}, {"on", false},
      {"2", false},    {" 1", false},    {"1 ", false},  {"0", false},   {"false", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(idd_enabled_for(c.value), c.enabled) << (c.value ? c.value : "<unset>");
  }
}

// A Host of the program with GF_ENABLE_IDD in the environment it was built from.
std::unique_ptr<platform::Host> host_with_idd(const char* value) {
  return std::make_unique<platform::Host>(platform::HostParts{
      .environment = platform::Environment{{"GF_ENABLE_IDD", value}}, .folders = platform::Folders::under("/nonexistent")});
}

TEST(CaptureSelection, EnableIddIsReadFromTheHostAndLoggedOncePerProcess) {
  log::CaptureLogs logs(log::Filter::parse("brimvale_host_session=info,off"));
  EXPECT_TRUE(idd_enabled(*host_with_idd("yes")));
  EXPECT_TRUE(idd_enabled(*host_with_idd("0")));
  const auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" INFO brimvale_host_session::capture_loop: capture mode selected (set GF_ENABLE_IDD=1 "
                          "for cloud-VM headless) idd_enabled=true"),
            std::string::npos)
      << lines[0];
}

TEST(CaptureSelection, APresentSectionIsTakenFirst) {
  IddProducer producer(brimvale::testing::unique_idd_names());
  log::CaptureLogs logs(log::Filter::parse("brimvale_capture=info,off"));
  CaptureContext context;
  context.display = "unused:0";
  context.idd = producer.names();
  auto capture = make_capture(context, "screen");
  EXPECT_EQ(kind_of(*capture), "shared section");
  EXPECT_EQ(selector_lines(logs), std::vector<std::string>{"INFO brimvale_capture: capture path: IDD (Brimvale shared-section)"});
}

TEST(CaptureSelection, ABrokenSectionFailsWithoutFallingBack) {
  Xvfb server;  // a working display that a fall-back would take
  IddProducer producer(brimvale::testing::unique_idd_names());
  producer.set_version(3);
  CaptureContext context;
  context.display = server.name();
  context.idd = producer.names();
  EXPECT_EQ(error_text([&] { make_capture(context, std::nullopt); }),
            "IDD section present but open failed; not falling back: IDD protocol version mismatch: driver=3, "
            "host-agent=2 — bump GFIDD_VERSION on both sides together");
}

TEST(CaptureSelection, WithoutASectionTheProbeDecides) {
  struct Case {
    const char* what;
    std::vector<std::string> server_args;
    std::optional<std::string> monitor;
    bool broker;
    std::string kind;
    std::vector<std::string> lines;
  };
  const std::string no_shm_error =
      "error=\"DDA: find_output: MIT-SHM extension not available\"";
  const std::vector<Case> cases = {
      {"full, shared memory works", {}, "screen", false, "shared memory",
       {"INFO brimvale_capture: capture path: DDA (DXGI Desktop Duplication) monitor_id=\"screen\""}},
      {"full, no MIT-SHM", {"-extension", "MIT-SHM"}, "screen", false, "plain",
       {"WARN brimvale_capture: DDA unavailable for non-access-denied reason; falling back to BitBlt anyway " +
        no_shm_error}},
      {"broker, shared memory works", {}, std::nullopt, true, "shared memory",
       {"INFO brimvale_capture: capture path (broker mode): DDA monitor_id=None"}},
      {"broker, no MIT-SHM", {"-extension", "MIT-SHM"}, std::nullopt, true, "plain",
       {"WARN brimvale_capture: DDA unavailable (broker mode); BitBlt fallback " + no_shm_error}},
      {"broker with a monitor, no probe", {"-extension", "MIT-SHM"}, "screen", true, "shared memory",
       {"INFO brimvale_capture: capture path (broker mode): DDA (skipping probe — explicit monitor target) "
        "monitor_id=\"screen\""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Xvfb server(800, 600, c.server_args);
    CaptureContext context;
    context.display = server.name();
    context.idd = brimvale::testing::unique_idd_names();  // nobody creates it
    log::CaptureLogs logs(log::Filter::parse("brimvale_capture=info,off"));
    auto capture = c.broker ? make_capture_broker(context, c.monitor) : make_capture(context, c.monitor);
    EXPECT_EQ(kind_of(*capture), c.kind);
    EXPECT_EQ(selector_lines(logs), c.lines);
    // Whatever was chosen delivers the screen.
    if (c.kind == "plain") {
      capture->start();
      EXPECT_EQ(test::first_frame(*capture).width, 800u);
    }
  }
}

TEST(CaptureSelection, ASharedMemoryRefusalIsAccessDeniedAndPicksThePlainCapture) {
  if (!brimvale::testing::can_act_as_other_account()) GTEST_SKIP() << "needs root to run the server as another account";
  // A server of another account cannot attach the memory of ours (0600).
  Xvfb server(800, 600, {}, true);
  CaptureContext context;
  context.display = server.name();
  context.idd = brimvale::testing::unique_idd_names();
  struct Case {
    bool broker;
    std::optional<std::string> monitor;
    std::string kind;
    std::string line;
  };
  const std::vector<Case> cases = {
      {false, std::nullopt, "plain",
       "INFO brimvale_capture: capture path: BitBlt (DDA returned E_ACCESSDENIED — likely pre-logon SYSTEM context)"},
      {true, std::nullopt, "plain", "INFO brimvale_capture: capture path (broker mode): BitBlt (DDA E_ACCESSDENIED — pre-logon)"},
      {false, "screen", "plain",
       "INFO brimvale_capture: capture path: BitBlt (DDA returned E_ACCESSDENIED — likely pre-logon SYSTEM context)"},
      {true, "screen", "shared memory",
       "INFO brimvale_capture: capture path (broker mode): DDA (skipping probe — explicit monitor target) "
       "monitor_id=\"screen\""},
  };
  for (const auto& c : cases) {
    log::CaptureLogs logs(log::Filter::parse("brimvale_capture=info,off"));
    auto capture = c.broker ? make_capture_broker(context, c.monitor) : make_capture(context, c.monitor);
    EXPECT_EQ(kind_of(*capture), c.kind);
    EXPECT_EQ(selector_lines(logs), std::vector<std::string>{c.line});
  }
}

TEST(CaptureSelection, ASharedMemoryCaptureThatCannotSetUpReportsItselfDead) {
  Xvfb server(800, 600, {"-extension", "MIT-SHM"});
  log::CaptureLogs logs(log::Filter::parse("brimvale_capture=info,off"));
  CaptureContext context;
  context.display = server.name();
  auto capture = make_capture_broker(context, "screen");
  capture->start();
  EXPECT_EQ(test::dead_text(*capture), "DDA capture next_frame: channel is empty and sending half is closed");
  EXPECT_NE(logs.text().find("ERROR brimvale_capture::win_dda: DDA capture thread exited error=MIT-SHM extension not "
                             "available"),
            std::string::npos)
      << logs.text();
}

}  // namespace
}  // namespace brimvale::capture
