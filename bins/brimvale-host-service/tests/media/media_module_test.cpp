// The service's media code through its module, in this process (the module is built beside
// the test program): loaded for a report and let go after it, kept by an encoder until it is
// closed, its log lines in the program's log, and its failures the program's own errors.

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "brimvale/base/error.hpp"
#include "brimvale/logging/logging.hpp"
#include "brimvale/platform/registry.hpp"
#include "brimvale/testing/sysfs_tree.hpp"
#include "h264_check.hpp"
#include "win/heartbeat/encoder_report.hpp"
#include "win/media/media_module.hpp"

namespace brimvale::host_service::media {
namespace {

using codec::test::H264Decoder;
using codec::test::solid_bgra;

// Whether this process maps the media module now.
bool module_mapped() {
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    if (line.ends_with("/" + std::string(kMediaModuleFile))) return true;
  }
  return false;
}

bool has_line(const std::vector<std::string>& lines, const std::string& text) {
  for (const auto& line : lines) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

TEST(MediaModule, TheReportIsMadeInTheModuleWhichIsLetGoAfterIt) {
  ASSERT_FALSE(module_mapped());
  log::CaptureLogs logs{log::Filter(log::Level::Debug)};
  const platform::Registry empty = platform::Registry::in_memory();
  ::brimvale::testing::SysfsTree sysfs;
  const heartbeat::EncoderDiagnostics report = heartbeat::collect_host_encoder_diagnostics(empty, sysfs.root());
  EXPECT_EQ(report.selected, "libx264");
  ASSERT_EQ(report.encoders.size(), 4u);
  EXPECT_TRUE(report.encoders.back().opened);
  EXPECT_FALSE(module_mapped());
  // The codec's own lines, logged by the module's copy of the logging, are in the program's log.
  EXPECT_TRUE(has_line(logs.lines(), "DEBUG brimvale_host_session::diagnostics: encoder diag: open display-class "
                                     "registry key failed"))
      << logs.text();
}

TEST(MediaModule, AnEncoderKeepsTheModuleUntilItIsClosedAndCodesWhatItIsGiven) {
  ASSERT_FALSE(module_mapped());
  {
    H264Encoder encoder = open_h264_encoder(64, 48, 30, 1000);
    EXPECT_TRUE(module_mapped());
    EXPECT_EQ(encoder.backend(), "libx264");
    EXPECT_EQ(encoder.width(), 64u);
    EXPECT_EQ(encoder.height(), 48u);

    H264Decoder decoder;
    std::vector<bool> keyframes;
    std::vector<codec::test::DecodedPicture> pictures;
    for (int i = 0; i < 4; ++i) {
      if (i == 2) encoder.set_force_keyframe(true);
      const auto pixels = solid_bgra(64, 48, 256, 200, 100, 50);
      for (const auto& packet : encoder.encode_bgra(pixels, 256)) {
        keyframes.push_back(packet.keyframe);
        for (auto& picture : decoder.decode(packet.data)) pictures.push_back(std::move(picture));
      }
      EXPECT_FALSE(encoder.force_keyframe());  // spent by the call
    }
    for (const auto& packet : encoder.flush()) {
      for (auto& picture : decoder.decode(packet.data)) pictures.push_back(std::move(picture));
    }
    // One packet a frame; the first and the forced one are key packets.
    EXPECT_EQ(keyframes, (std::vector<bool>{true, false, true, false}));
    for (auto& picture : decoder.finish()) pictures.push_back(std::move(picture));
    ASSERT_EQ(pictures.size(), 4u);
    for (const auto& picture : pictures) {
      EXPECT_EQ(picture.width, 64);
      EXPECT_EQ(picture.height, 48);
    }
    // A second encoder shares the loaded module; it stays while either lives.
    std::optional<H264Encoder> second = open_h264_encoder(32, 32, 30, 1000);
    encoder = std::move(*second);
    second.reset();
    EXPECT_TRUE(module_mapped());
  }
  EXPECT_FALSE(module_mapped());
}

TEST(MediaModule, FailuresInsideComeBackAsTheProgramsOwnErrorsWithTheSameTexts) {
  struct Case {
    std::string what;
    std::function<void()> fail;
    std::vector<std::string> chain;
  };
  const std::vector<Case> cases{
      {"no candidate opens", [] { (void)open_h264_encoder(8, 8, 30, 1000); },
       {"encoder dims too small: 8x8 (libx264)"}},
      {"a stride below the row",
       [] {
         H264Encoder encoder = open_h264_encoder(64, 48, 30, 1000);
         const auto pixels = solid_bgra(64, 48, 256, 1, 2, 3);
         (void)encoder.encode_bgra(pixels, 200);
       },
       {"stride 200 is below the row of 64 pixels (256 bytes)"}},
      {"a drained encoder flushed again",
       [] {
         H264Encoder encoder = open_h264_encoder(64, 48, 30, 1000);
         (void)encoder.flush();
         (void)encoder.flush();
       },
       {"avcodec_send_frame failed", "End of file"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      c.fail();
      ADD_FAILURE() << "no failure";
    } catch (const Error& e) {
      EXPECT_EQ(error_chain(e), c.chain);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "not the program's error: " << e.what();
    }
  }
  EXPECT_FALSE(module_mapped());
}

}  // namespace
}  // namespace brimvale::host_service::media
