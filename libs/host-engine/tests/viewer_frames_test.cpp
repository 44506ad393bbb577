#include "brimvale/host_engine/viewer_frames.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "viewer_frames_test_support.hpp"

namespace brimvale::host_engine {
namespace {

using namespace test;

std::string hex_of(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

std::string payload_text(const Bytes& frame) {
  return std::string(frame.begin() + kVideoFrameHeaderBytes, frame.end());
}

TEST(ViewerFrames, EveryKindHasItsValueAndLittleEndianHeaderBytes) {
  struct Case {
    const char* name;
    std::uint32_t flag;
    std::uint32_t value;
    std::uint64_t pts_us;
    std::uint32_t length;
    const char* header_hex;  // pts_us, flags, length
  };
  const Case cases[] = {
      {"delta video", 0, 0, 0x0102030405060708, 3, "0807060504030201" "00000000" "03000000"},
      {"keyframe", kVideoFlagKeyframe, 0x1, 1'000'000, 0x10203, "40420f0000000000" "01000000" "03020100"},
      {"swap marker", kVideoFlagSwapMarker, 0x2, 0, 0, "0000000000000000" "02000000" "00000000"},
      {"cursor shape", kVideoFlagCursorShape, 0x4, 0, 1, "0000000000000000" "04000000" "01000000"},
      {"control result", kVideoFlagControlResult, 0x8, 0, 30, "0000000000000000" "08000000" "1e000000"},
      {"monitors", kVideoFlagMonitors, 0x10, 0, 2, "0000000000000000" "10000000" "02000000"},
      {"cursor position", kVideoFlagCursorPosition, 0x20, 0, 8, "0000000000000000" "20000000" "08000000"},
      {"clipboard text", kVideoFlagClipboardText, 0x40, 0, 0, "0000000000000000" "40000000" "00000000"},
      {"clipboard files", kVideoFlagClipboardFiles, 0x80, 0, 2, "0000000000000000" "80000000" "02000000"},
      {"audio", kVideoFlagAudio, 0x100, 20'000, 160, "204e000000000000" "00010000" "a0000000"},
      {"encoder info", kVideoFlagEncoderInfo, 0x200, 0, 2, "0000000000000000" "00020000" "02000000"},
      {"clipboard image", kVideoFlagClipboardImage, 0x400, 0, 0xFFFFFFFF, "0000000000000000" "00040000" "ffffffff"},
      {"host lock", kVideoFlagHostLock, 0x800, 0, 2, "0000000000000000" "00080000" "02000000"},
      {"cursor image", kVideoFlagCursorImage, 0x1000, 0, 2, "0000000000000000" "00100000" "02000000"},
      {"host info", kVideoFlagHostInfo, 0x2000, 0, 2, "0000000000000000" "00200000" "02000000"},
      {"control state", kVideoFlagControlState, 0x4000, 0, 2, "0000000000000000" "00400000" "02000000"},
      {"control request", kVideoFlagControlRequest, 0x8000, 0, 2, "0000000000000000" "00800000" "02000000"},
      {"join state", kVideoFlagJoinState, 0x10000, 0, 2, "0000000000000000" "00000100" "02000000"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.flag, c.value) << c.name;
    const VideoFrameHeader header{c.pts_us, c.flag, c.length};
    std::array<std::uint8_t, kVideoFrameHeaderBytes> bytes{};
    header.write_to(bytes);
    EXPECT_EQ(hex_of(bytes), c.header_hex) << c.name;
    EXPECT_EQ(VideoFrameHeader::read_from(bytes), header) << c.name;
  }
}

TEST(ViewerFrames, AFrameIsTheHeaderThenThePayloadInOneBuffer) {
  const std::vector<std::uint8_t> payload{0xAA, 0xBB, 0xCC};
  const Bytes frame = make_viewer_frame(5, kVideoFlagKeyframe, payload);
  EXPECT_EQ(hex_of(frame), "0500000000000000" "01000000" "03000000" "aabbcc");
  // The swap marker and the keepalive are headers alone: 16 bytes, pts 0, length 0.
  EXPECT_EQ(hex_of(make_viewer_frame(0, kVideoFlagSwapMarker, {})), "0000000000000000" "02000000" "00000000");
  EXPECT_EQ(hex_of(make_viewer_frame(0, 0, {})), "0000000000000000" "00000000" "00000000");
}

TEST(ViewerFrames, StateFramesCarryTheirJsonForms) {
  namespace cr = proto::control_request;
  namespace js = proto::join_state;
  struct Case {
    const char* name;
    Bytes frame;
    std::uint32_t flags;
    const char* json;
  };
  const Case cases[] = {
      {"control without a controller", control_state_frame({true, std::nullopt, false}), kVideoFlagControlState,
       R"({"has_control":true,"multi_viewer":false})"},
      {"control with a controller", control_state_frame({false, "Ana", true}), kVideoFlagControlState,
       R"({"has_control":false,"controller_name":"Ana","multi_viewer":true})"},
      {"control requested without a name", control_request_frame(cr::Requested{3, std::nullopt}),
       kVideoFlagControlRequest, R"({"kind":"requested","requester":3})"},
      {"control requested with a name", control_request_frame(cr::Requested{2, "Bo"}), kVideoFlagControlRequest,
       R"({"kind":"requested","requester":2,"requester_name":"Bo"})"},
      {"control denied", control_request_frame(cr::Denied{}), kVideoFlagControlRequest, R"({"kind":"denied"})"},
      {"join requested", join_state_frame(js::Requested{1, std::nullopt}), kVideoFlagJoinState,
       R"({"kind":"requested","requester":1})"},
      {"join requested with a name", join_state_frame(js::Requested{1, "Cy"}), kVideoFlagJoinState,
       R"({"kind":"requested","requester":1,"requester_name":"Cy"})"},
      {"join pending", join_state_frame(js::Pending{}), kVideoFlagJoinState, R"({"kind":"pending"})"},
      {"join admitted", join_state_frame(js::Admitted{}), kVideoFlagJoinState, R"({"kind":"admitted"})"},
      {"join denied", join_state_frame(js::Denied{}), kVideoFlagJoinState, R"({"kind":"denied"})"},
      {"join withdrawn", join_state_frame(js::Withdrawn{4}), kVideoFlagJoinState,
       R"({"kind":"withdrawn","requester":4})"},
      {"control result without error", host_control_result_frame({"lock", std::nullopt}), kVideoFlagControlResult,
       R"({"cmd":"lock","error":null})"},
      {"control result with error", host_control_result_frame({"reboot", "not allowed"}), kVideoFlagControlResult,
       R"({"cmd":"reboot","error":"not allowed"})"},
  };
  for (const auto& c : cases) {
    ASSERT_GE(c.frame.size(), kVideoFrameHeaderBytes) << c.name;
    const auto header = VideoFrameHeader::read_from(std::span<const std::uint8_t, 16>(c.frame.data(), 16));
    EXPECT_EQ(header, (VideoFrameHeader{0, c.flags, static_cast<std::uint32_t>(c.frame.size() - 16)})) << c.name;
    EXPECT_EQ(payload_text(c.frame), c.json) << c.name;
  }
}

TEST(ViewerFrames, StateWritersSealOneFrameEachForTheViewer) {
  run_async([]() -> awaitable<void> {
    Link link = co_await connect_link();
    auto [send, channel] = co_await open_channel(link);
    PrimaryKeys keys = make_primary_keys();

    co_await send_control_state(send, keys.host, proto::ControlState{true, "Ana", true});
    co_await send_control_request(send, keys.host, proto::control_request::Denied{});
    co_await send_join_state(send, keys.host, proto::join_state::Withdrawn{7});
    EXPECT_EQ(keys.host.counter(), 3u);

    const ViewerFrame state = co_await read_viewer_frame(channel, keys.viewer);
    EXPECT_EQ(state.header.flags, kVideoFlagControlState);
    EXPECT_EQ(state.header.pts_us, 0u);
    EXPECT_EQ(state.payload, R"({"has_control":true,"controller_name":"Ana","multi_viewer":true})");
    const ViewerFrame request = co_await read_viewer_frame(channel, keys.viewer);
    EXPECT_EQ(request.header.flags, kVideoFlagControlRequest);
    EXPECT_EQ(request.payload, R"({"kind":"denied"})");
    const ViewerFrame join = co_await read_viewer_frame(channel, keys.viewer);
    EXPECT_EQ(join.header.flags, kVideoFlagJoinState);
    EXPECT_EQ(join.payload, R"({"kind":"withdrawn","requester":7})");

    // A write on a stream the viewer has cut off is the writer's error to report.
    co_await cut_link(link);
    bool failed = false;
    try {
      co_await send_control_state(send, keys.host, proto::ControlState{});
    } catch (const std::exception&) {
      failed = true;
    }
    EXPECT_TRUE(failed);
  });
}

}  // namespace
}  // namespace brimvale::host_engine
