#include "brimvale/host_engine/forward_agent_event.hpp"

#include <bit>
#include <string>
#include <string_view>

#include "brimvale/base/endian.hpp"
#include "brimvale/base/error.hpp"
#include "brimvale/base/overloaded.hpp"
#include "brimvale/host_engine/log_target.hpp"
#include "brimvale/host_engine/viewer_frames.hpp"
#include "brimvale/logging/logging.hpp"
#include "brimvale/transport/quic.hpp"
#include "brimvale/transport/sealed.hpp"

namespace brimvale::host_engine {

namespace {

namespace ae = proto::agent_event;

std::span<const std::uint8_t> text_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

template <class Message>
AgentEventFrame json_event_frame(std::string_view context, std::uint32_t flags, const Message& message) {
  const std::string json = with_context(context, [&] { return proto::encode(message); });
  return AgentEventFrame{make_viewer_frame(0, flags, text_bytes(json))};
}

// The agent reports the cursor as fractions of the captured monitor; each travels as the
// 32 bits of its single-precision value, big-endian, so nothing of the position is lost.
AgentEventFrame cursor_position_frame(const ae::CursorPosition& position) {
  std::array<std::uint8_t, 8> payload{};
  store_be32(payload.data(), std::bit_cast<std::uint32_t>(position.x));
  store_be32(payload.data() + 4, std::bit_cast<std::uint32_t>(position.y));
  return AgentEventFrame{make_viewer_frame(0, kVideoFlagCursorPosition, payload)};
}

void note_agent_lifecycle() {
  BV_LOG_DEBUG(kEngineLogTarget, "agent heartbeat / exiting noted");
}

}  // namespace

std::optional<AgentEventFrame> agent_event_frame(const proto::AgentEvent& event, bool allow_clipboard,
                                                 bool allow_file_transfer) {
  using Out = std::optional<AgentEventFrame>;
  return std::visit(
      Overloaded{
          [](const ae::Heartbeat&) -> Out {
            note_agent_lifecycle();
            return std::nullopt;
          },
          [](const ae::Frame& f) -> Out {
            return AgentEventFrame{make_viewer_frame(f.pts_us, f.keyframe ? kVideoFlagKeyframe : 0, f.data)};
          },
          [](const ae::CursorChanged& c) -> Out {
            const std::uint8_t shape = static_cast<std::uint8_t>(c.cursor);
            return AgentEventFrame{make_viewer_frame(0, kVideoFlagCursorShape, std::span(&shape, 1))};
          },
          [](const ae::CursorPosition& p) -> Out { return cursor_position_frame(p); },
          [](const ae::MonitorsChanged& m) -> Out {
            return json_event_frame("encode MonitorList", kVideoFlagMonitors, m.list);
          },
          [](const proto::EncoderInfo& e) -> Out {
            return json_event_frame("encode EncoderInfo", kVideoFlagEncoderInfo, e);
          },
          [](const proto::HostInfo& h) -> Out {
            return json_event_frame("encode HostInfo", kVideoFlagHostInfo, h);
          },
          [](const proto::HostLockState& l) -> Out {
            return json_event_frame("encode HostLockState", kVideoFlagHostLock, l);
          },
          [](const proto::CursorImage& c) -> Out {
            return json_event_frame("encode CursorImage", kVideoFlagCursorImage, c);
          },
          [&](const ae::ClipboardChanged& c) -> Out {
            if (!allow_clipboard) {
              BV_LOG_DEBUG(kEngineLogTarget, "host clipboard change dropped (allow_clipboard=false policy)");
              return std::nullopt;
            }
            return AgentEventFrame{make_viewer_frame(0, kVideoFlagClipboardText, text_bytes(c.text))};
          },
          [&](const ae::ClipboardImageChanged& c) -> Out {
            if (!allow_clipboard) {
              BV_LOG_DEBUG(kEngineLogTarget, "host clipboard image dropped (allow_clipboard=false policy)");
              return std::nullopt;
            }
            return AgentEventFrame{make_viewer_frame(0, kVideoFlagClipboardImage, c.png),
                                   AgentEventFrame::Kind::ClipboardImage};
          },
          [&](const ae::ClipboardFileList& l) -> Out {
            if (!allow_file_transfer) {
              BV_LOG_DEBUG(kEngineLogTarget, "host clipboard file list dropped (allow_file_transfer=false policy)",
                           log::field("n", l.files.size()));
              return std::nullopt;
            }
            AgentEventFrame frame = json_event_frame("encode ClipboardFileList", kVideoFlagClipboardFiles, l.files);
            frame.kind = AgentEventFrame::Kind::ClipboardFiles;
            frame.entries = l.files.size();
            return frame;
          },
          [](const ae::Audio& a) -> Out {
            return AgentEventFrame{make_viewer_frame(a.pts_us, kVideoFlagAudio, a.encoded)};
          },
          // These belong to the file-operation stream; reaching this one is a routing fault
          // upstream, reported and contained.
          [](const ae::FileOpResponse& r) -> Out {
            BV_LOG_WARN(kEngineLogTarget, "forward_agent_event: FileOpResponse hit primary-stream path; dropping",
                        log::field("request_id", r.resp.request_id));
            return std::nullopt;
          },
          [](const ae::FileTransferAck& a) -> Out {
            BV_LOG_WARN(kEngineLogTarget, "forward_agent_event: FileTransferAck hit primary-stream path; dropping",
                        log::field("transfer_id", a.transfer_id));
            return std::nullopt;
          },
          [](const ae::FileTransferChunk& c) -> Out {
            BV_LOG_WARN(kEngineLogTarget, "forward_agent_event: FileTransferChunk hit primary-stream path; dropping",
                        log::field("transfer_id", c.transfer_id));
            return std::nullopt;
          },
          [](const ae::Exiting&) -> Out {
            note_agent_lifecycle();
            return std::nullopt;
          },
      },
      static_cast<const proto::AgentEvent::variant&>(event));
}

void note_agent_frame_written(const AgentEventFrame& frame) {
  const std::size_t payload = frame.plaintext.size() - kVideoFrameHeaderBytes;
  switch (frame.kind) {
    case AgentEventFrame::Kind::ClipboardImage:
      BV_LOG_INFO(kEngineLogTarget, "forward_agent_event: sent VIDEO_FLAG_CLIPBOARD_IMAGE frame (host→viewer)",
                  log::field("bytes", payload));
      break;
    case AgentEventFrame::Kind::ClipboardFiles:
      BV_LOG_INFO(kEngineLogTarget, "forward_agent_event: sent VIDEO_FLAG_CLIPBOARD_FILES frame (host→viewer)",
                  log::field("n", frame.entries), log::field("bytes", payload));
      break;
    case AgentEventFrame::Kind::Other:
      break;
  }
}

boost::asio::awaitable<void> forward_agent_event(proto::AgentEvent event, transport::SendStream& stream,
                                                 transport::ChannelCipher& cipher, bool allow_clipboard,
                                                 bool allow_file_transfer) {
  std::optional<AgentEventFrame> frame = agent_event_frame(event, allow_clipboard, allow_file_transfer);
  if (!frame) co_return;
  co_await transport::write_sealed_frame(stream, cipher, frame->plaintext);
  note_agent_frame_written(*frame);
}

}  // namespace brimvale::host_engine
