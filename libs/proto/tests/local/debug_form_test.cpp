#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "brimvale/proto/tables/debug_form.hpp"
#include "brimvale/proto/tables/file_op.hpp"
#include "brimvale/proto/tables/host_control.hpp"
#include "brimvale/proto/tables/input_event.hpp"
#include "brimvale/proto/tables/relay.hpp"
#include "brimvale/proto/tables/session_code.hpp"
#include "brimvale/proto/tables/ui.hpp"

namespace brimvale::proto {
namespace {

SessionCode code(std::string_view digits) {
  SessionCode c;
  for (std::size_t i = 0; i < c.chars.size(); ++i) c.chars[i] = static_cast<std::uint8_t>(digits[i]);
  return c;
}

constexpr std::string_view kCode123 = "SessionCode([49, 50, 51, 52, 53, 54, 55, 56, 57])";

TEST(DebugForm, RelayHelloExamples) {
  EXPECT_EQ(debug_form(RelayHello{relay_hello::WaitingForViewer{}}), "WaitingForViewer");
  EXPECT_EQ(debug_form(RelayHello{relay_hello::Error{"bad"}}), R"(Error { message: "bad" })");
  EXPECT_EQ(debug_form(RelayHello{relay_hello::HostRegistered{code("123456789"), std::nullopt}}),
            "HostRegistered { code: " + std::string(kCode123) + ", requested_was: None }");
  EXPECT_EQ(debug_form(RelayHello{relay_hello::HostRegistered{code("987654321"), code("123456789")}}),
            "HostRegistered { code: SessionCode([57, 56, 55, 54, 53, 52, 51, 50, 49]), requested_was: Some(" +
                std::string(kCode123) + ") }");

  relay_hello::PeerCandidate none;
  none.addr = "192.0.2.1:4433";
  for (std::size_t i = 0; i < none.peer_e2e_pubkey.size(); ++i) none.peer_e2e_pubkey[i] = static_cast<std::uint8_t>(i * 8);
  std::string key = "[";
  for (std::size_t i = 0; i < 32; ++i) key += (i ? ", " : "") + std::to_string(i * 8);
  key += "]";
  EXPECT_EQ(debug_form(RelayHello{none}),
            R"(PeerCandidate { addr: "192.0.2.1:4433", peer_e2e_pubkey: )" + key + ", local_addrs: [] }");
  relay_hello::PeerCandidate two = none;
  two.local_addrs = {"10.0.0.2:4433", "[2001:db8::1]:4433"};
  EXPECT_EQ(debug_form(RelayHello{two}), R"(PeerCandidate { addr: "192.0.2.1:4433", peer_e2e_pubkey: )" + key +
                                             R"(, local_addrs: ["10.0.0.2:4433", "[2001:db8::1]:4433"] })");
  EXPECT_EQ(debug_form(RelayHello{relay_hello::ViewerInfo{"Ann", std::nullopt, "a\"v"}}),
            R"(ViewerInfo { display_name: Some("Ann"), phone: None, avatar: Some("a\"v") })");
}

TEST(DebugForm, PointerEventsAndTheF32Table) {
  EXPECT_EQ(debug_form(InputEvent{input_event::MouseMove{0.5f, 0.25f}}), "MouseMove { x: 0.5, y: 0.25 }");
  EXPECT_EQ(debug_form(InputEvent{input_event::MouseMove{1.0f, 0.0f}}), "MouseMove { x: 1.0, y: 0.0 }");
  const std::pair<float, std::string_view> table[] = {
      {0.1f, "0.1"},         {-0.0f, "-0.0"},          {100.0f, "100.0"},      {1e15f, "1000000000000000.0"},
      {1e16f, "1e16"},       {2.5e20f, "2.5e20"},      {0.0001f, "0.0001"},    {0.00009f, "9e-5"},
      {1e-7f, "1e-7"},       {16777217.0f, "16777216.0"}, {3.4028235e38f, "3.4028235e38"},
      {std::numeric_limits<float>::infinity(), "inf"}, {-std::numeric_limits<float>::infinity(), "-inf"},
      {std::numeric_limits<float>::quiet_NaN(), "NaN"},
  };
  for (const auto& [v, text] : table) {
    EXPECT_EQ(debug_form(InputEvent{input_event::MouseMove{v, 0.5f}}),
              "MouseMove { x: " + std::string(text) + ", y: 0.5 }")
        << text;
  }
  EXPECT_EQ(debug_form(InputEvent{input_event::MouseButton{PointerButton::Back, true, 0.75f, 1.0f}}),
            "MouseButton { button: Back, pressed: true, x: 0.75, y: 1.0 }");
  EXPECT_EQ(debug_form(InputEvent{input_event::MouseScroll{0.0f, -100.0f, 0.5f, 0.5f}}),
            "MouseScroll { dx: 0.0, dy: -100.0, x: 0.5, y: 0.5 }");
}

TEST(DebugForm, HostControlCommandsByDeclaredNames) {
  EXPECT_EQ(debug_form(HostControlCmd{host_control::SetQuality{StreamQuality::High}}), "SetQuality { quality: High }");
  EXPECT_EQ(debug_form(HostControlCmd{host_control::SendCtrlAltDel{}}), "SendCtrlAltDel");
  EXPECT_EQ(debug_form(HostControlCmd{host_control::OpenSystemPanel{SystemPanel::ProgramsAndFeatures}}),
            "OpenSystemPanel { panel: ProgramsAndFeatures }");
  EXPECT_EQ(debug_form(HostControlCmd{host_control::AdmitViewer{7, true}}),
            "AdmitViewer { viewer_id: 7, allow: true }");
  EXPECT_EQ(debug_form(HostControlCmd{host_control::Unknown{}}), "Unknown");
  EXPECT_EQ(debug_form(InputEvent{input_event::HostControl{host_control::SetPaused{true}}}),
            "HostControl { cmd: SetPaused { paused: true } }");
}

TEST(DebugForm, StringEnumsByDeclaredNames) {
  EXPECT_EQ(debug_form(StreamQuality::Low), "Low");
  EXPECT_EQ(debug_form(SystemPanel::DisplaySettings), "DisplaySettings");
  EXPECT_EQ(debug_form(SystemPanel::WorkOrSchool), "WorkOrSchool");
  EXPECT_EQ(debug_form(SystemPanel::Unknown), "Unknown");
  EXPECT_EQ(debug_form(PointerButton::Left), "Left");
  EXPECT_EQ(debug_form(PointerButton::Unknown), "Unknown");
  EXPECT_EQ(debug_form(KeyCode::KeyA), "KeyA");
  EXPECT_EQ(debug_form(KeyCode::ArrowLeft), "ArrowLeft");
  EXPECT_EQ(debug_form(CodeSessionPhase::Connecting), "Connecting");
  EXPECT_EQ(debug_form(CodeSessionPhase::Error), "Error");
  EXPECT_EQ(debug_form(KeyModifiers{true, false, true, false}),
            "KeyModifiers { shift: true, ctrl: false, alt: true, meta: false }");
}

TEST(DebugForm, FileOperations) {
  const FileOpRequest req{42, FileOp{file_op::ListDir{"C:\\Users\\a", true}}};
  EXPECT_EQ(debug_form(req), R"(FileOpRequest { request_id: 42, op: ListDir { path: "C:\\Users\\a", show_hidden: true } })");
  EXPECT_EQ(debug_form(FileOp{file_op::GetHomeDir{}}), "GetHomeDir");
  EXPECT_EQ(debug_form(FileOp{file_op::StartDownload{3, "f", std::nullopt}}),
            R"(StartDownload { transfer_id: 3, src_path: "f", resume_from_offset: None })");
  EXPECT_EQ(debug_form(FileOp{file_op::StartUpload{1, "d", 10, -5, 4}}),
            R"(StartUpload { transfer_id: 1, dest_path: "d", total_size: 10, mtime_unix_seconds: -5, )"
            R"(resume_from_offset: Some(4) })");
}

TEST(DebugForm, ValuesOfEveryKind) {
  EXPECT_EQ(debug_form(code("000000000")), "SessionCode([48, 48, 48, 48, 48, 48, 48, 48, 48])");
  EXPECT_EQ(debug_form(std::optional<SessionCode>{}), "None");
  EXPECT_EQ(debug_form(Uuid::parse("00112233-4455-6677-8899-AABBCCDDEEFF")), "00112233-4455-6677-8899-aabbccddeeff");
  EXPECT_EQ(debug_form(std::optional<Uuid>{}), "None");
  EXPECT_EQ(debug_form(std::string("tab\there \"q\" back\\slash\nnew\x01")),
            R"("tab\there \"q\" back\\slash\nnew\u{1}")");
  EXPECT_EQ(debug_form(Bytes{0, 7, 255}), "[0, 7, 255]");
  EXPECT_EQ(debug_form(std::vector<std::string>{}), "[]");
  EXPECT_EQ(debug_form(std::int64_t{-9}), "-9");
  EXPECT_EQ(debug_form(std::uint64_t{18446744073709551615u}), "18446744073709551615");
  EXPECT_EQ(debug_form(std::optional<bool>(false)), "Some(false)");
  EXPECT_EQ(debug_form(1e16), "1e16");
}

TEST(DebugForm, InputEventShowsVariantAndSizesOnly) {
  EXPECT_EQ(debug_form(InputEvent{input_event::Key{KeyCode::KeyP, true, KeyModifiers{true}, false}}),
            "Key { key: <hidden>, pressed: true, mods: <hidden>, repeat: false }");
  EXPECT_EQ(debug_form(InputEvent{input_event::TypeChar{"hunter2"}}), "TypeChar { text: <7 bytes> }");
  EXPECT_EQ(debug_form(InputEvent{input_event::ClipboardText{"p\xC3\xA4ss"}}), "ClipboardText { text: <5 bytes> }");
  EXPECT_EQ(debug_form(InputEvent{input_event::SetClipboardFiles{{"C:\\a", "C:\\b"}}}),
            "SetClipboardFiles { paths: <2 items> }");
  EXPECT_EQ(debug_form(InputEvent{input_event::ClipboardImage{Bytes(1234, 1)}}), "ClipboardImage { png: <1234 bytes> }");
  EXPECT_EQ(debug_form(InputEvent{input_event::SwapMarker{}}), "SwapMarker");
  EXPECT_EQ(debug_form(InputEvent{input_event::Unknown{}}), "Unknown");
  EXPECT_EQ(debug_form(InputEvent{input_event::FileOp{FileOpRequest{1, FileOp{file_op::MakeDir{"d"}}}}}),
            R"(FileOp { req: FileOpRequest { request_id: 1, op: MakeDir { path: "d" } } })");
  static_assert(kNoDebugForm<RelayRequest>, "the relay registration carries the pairing password");
}

}  // namespace
}  // namespace brimvale::proto
