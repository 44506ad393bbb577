// The headless smoke run against the shared-section producer: its verdicts and what it counts.
// The driver's waits are events here: the run time is zero and the grace ends when the worker
// says it is done.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <future>
#include <string>
#include <thread>

#include "brimvale/logging/logging.hpp"
#include "brimvale/testing/error_text.hpp"
#include "brimvale/testing/idd_producer.hpp"
#include "h264_check.hpp"
#include "win/headless_smoke.hpp"

namespace brimvale::host_service::win {
namespace {

using namespace std::chrono_literals;
using brimvale::testing::error_text;
using brimvale::testing::IddProducer;
using brimvale::testing::unique_idd_names;

struct SmokeRig {
  log::CaptureLogs logs{log::Filter(log::Level::Debug)};
  HeadlessSmokeOptions options;

  explicit SmokeRig(const capture::IddNames& names) {
    options.capture.idd = names;
    options.encode = [](media::H264Encoder& e, std::span<const std::uint8_t> d, std::size_t s) {
      return e.encode_bgra(d, s);
    };
    // The run time passes at once; the grace lasts until the worker has ended.
    options.sleep = [this](std::chrono::milliseconds pause) {
      if (pause != kSmokeGrace) return;
      const auto bound = std::chrono::steady_clock::now() + 30s;  // only catches a hang
      while (logs.text().find("smoke worker ended") == std::string::npos && std::chrono::steady_clock::now() < bound) {
        std::this_thread::sleep_for(1ms);
      }
    };
  }
  bool logged(const std::string& text) const { return logs.text().find(text) != std::string::npos; }
};

TEST(HeadlessSmoke, FramesAndAKeyframeFromTheProducerPass) {
  IddProducer producer(unique_idd_names());
  producer.publish(64, 48, 256, codec::test::solid_bgra(64, 48, 256, 30, 60, 90));
  SmokeRig rig(producer.names());
  EXPECT_EQ(error_text([&] { run_headless_smoke(0, rig.options); }), "<no error>");
  EXPECT_TRUE(rig.logged("first frame received width=64 height=48 format=BGRA")) << rig.logs.text();
  EXPECT_TRUE(rig.logged("encoder ready backend=\"libx264\""));
  EXPECT_TRUE(rig.logged("IDD shared section — post-run state producer_pid=")) << rig.logs.text();
  EXPECT_TRUE(rig.logged("frames=1 packets=1")) << rig.logs.text();
  EXPECT_TRUE(rig.logged("keyframes=1")) << rig.logs.text();
  EXPECT_FALSE(rig.logged("0 keyframes"));
}

TEST(HeadlessSmoke, Verdicts) {
  struct Case {
    std::string name;
    bool section;
    bool fail_first_encode;
    std::string error;  // "<no error>" when the run passes
    std::string logged;
  };
  const std::vector<Case> cases = {
      {"no section", false, false,
       "smoke setup failed before any frame: IDD shared section not present — driver not installed or WUDFHost not "
       "running",
       "IDD shared section not present (driver not installed?)"},
      {"a failed first encode is not fatal", true, true, "<no error>",
       "smoke worker reported a non-fatal error error=encode first frame: encoder refused the frame"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<IddProducer> producer;
    capture::IddNames names = unique_idd_names();
    if (c.section) {
      producer.emplace(names);
      producer->publish(64, 48, 256, codec::test::solid_bgra(64, 48, 256, 1, 2, 3));
    }
    SmokeRig rig(names);
    if (c.fail_first_encode) {
      rig.options.encode = [](media::H264Encoder&, std::span<const std::uint8_t>, std::size_t)
          -> std::vector<media::EncodedPacket> { throw Error("encoder refused the frame"); };
    }
    EXPECT_EQ(error_text([&] { run_headless_smoke(0, rig.options); }), c.error);
    EXPECT_TRUE(rig.logged(c.logged)) << rig.logs.text();
    if (c.fail_first_encode) {
      EXPECT_TRUE(rig.logged("smoke run produced 0 keyframes; encoder GOP may exceed the smoke window"));
    }
  }
}

// A worker stuck in an encode past the grace is joined no longer than its bound: the driver
// reports, and the worker, let go, still ends on what it holds.
TEST(HeadlessSmoke, AWorkerStuckPastTheGraceIsAbandonedAndLogged) {
  IddProducer producer(unique_idd_names());
  producer.publish(64, 48, 256, codec::test::solid_bgra(64, 48, 256, 1, 2, 3));
  SmokeRig rig(producer.names());
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  rig.options.sleep = [](std::chrono::milliseconds) {};
  rig.options.encode = [released](media::H264Encoder&, std::span<const std::uint8_t>, std::size_t)
      -> std::vector<media::EncodedPacket> {
    released.wait();
    throw Error("released");
  };
  EXPECT_EQ(error_text([&] { run_headless_smoke(0, rig.options); }), "<no error>") << rig.logs.text();
  EXPECT_TRUE(rig.logged("smoke worker didn't exit in 2s; abandoning")) << rig.logs.text();
  release.set_value();
  const auto bound = std::chrono::steady_clock::now() + 30s;  // only catches a hang
  while (!rig.logged("smoke worker ended") && std::chrono::steady_clock::now() < bound) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(rig.logged("smoke worker ended"));
}

// The program itself, where no indirect display exists: status 1 and the operator's text.
TEST(HeadlessSmoke, TheCommandFailsWithoutASection) {
  const std::string command = std::string(BRIMVALE_HOST_SERVICE_BIN) +
                              " debug --headless-smoke --smoke-secs 0 2>&1 1>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string err;
  std::array<char, 512> buffer{};
  while (const std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe)) err.append(buffer.data(), n);
  const int status = ::pclose(pipe);
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(err,
            "Error: smoke setup failed before any frame: IDD shared section not present — driver not installed or "
            "WUDFHost not running\n");
}

}  // namespace
}  // namespace brimvale::host_service::win
