#include "win/session/agent_reader.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "brimvale/base/endian.hpp"
#include "brimvale/base/error.hpp"
#include "brimvale/logging/logging.hpp"
#include "brimvale/proto/agent_event.hpp"
#include "brimvale/runtime/failure_of.hpp"
#include "brimvale/runtime/supervisor.hpp"

namespace brimvale::host_service::win::session {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using host_engine::SharedOutbound;
using host_engine::ViewerOutbound;

namespace {

// "frame too large: {} (raw len_buf=[7b, 22, 6b, 69] ascii="{"ki")": the raw word shows what
// the stream held where a length was expected.
[[noreturn]] void throw_agent_json_oversize(std::uint32_t length, const std::array<std::uint8_t, 4>& raw) {
  std::string ascii;
  for (std::uint8_t b : raw) ascii.push_back(b >= 0x20 && b <= 0x7E ? static_cast<char>(b) : '.');
  throw Error(fmt::format("frame too large: {} (raw len_buf=[{:02x}, {:02x}, {:02x}, {:02x}] ascii=\"{}\")", length,
                          raw[0], raw[1], raw[2], raw[3], ascii));
}

// Reads `length` bytes into `into`, growing it only as bytes arrive, so that an announced
// length alone costs little.
asio::awaitable<void> read_agent_body(ipc::PipeReader& reader, std::size_t length, Bytes& into) {
  into.clear();
  std::size_t got = 0;
  while (got < length) {
    const std::size_t next = std::min(length, std::max(ipc::kPipeFrameFirstReadBytes, got * 2));
    into.reserve(next);
    into.resize(next);
    co_await reader.read_exact(std::span(into).subspan(got, next - got));
    got = next;
  }
}

asio::awaitable<void> skip_agent_body(ipc::PipeReader& reader, std::uint32_t length, bool binary) {
  BV_LOG_WARN(kSessionLogTarget, "agent_reader: skipping an agent frame above the service's limit",
              log::field("length", length), log::field("binary", binary));
  std::vector<std::uint8_t> sink(std::min<std::size_t>(length, kAgentSkipChunkBytes));
  std::size_t left = length;
  while (left > 0) {
    const std::size_t n = std::min(left, sink.size());
    co_await reader.read_exact(std::span(sink).first(n));
    left -= n;
  }
}

// The next event of the pipe, or nullopt for a frame that was skipped.
asio::awaitable<std::optional<proto::AgentEvent>> read_agent_event(ipc::PipeReader& reader) {
  std::array<std::uint8_t, 4> raw{};
  co_await reader.read_exact(raw);
  const std::uint32_t word = load_be32(raw.data());
  if ((word & proto::kAgentBinaryFrameFlag) == 0) {
    if (word > ipc::kPipeFrameMaxBytes) {
      if (word > kAgentFrameMaxBytes) throw_agent_json_oversize(word, raw);
      co_await skip_agent_body(reader, word, false);
      co_return std::nullopt;
    }
    Bytes body;
    co_await read_agent_body(reader, word, body);
    co_return ipc::decode_pipe_json<proto::AgentEvent>(body);
  }
  const std::uint32_t length = word & ~proto::kAgentBinaryFrameFlag;
  if (length > ipc::kPipeFrameMaxBytes) {
    if (length > kAgentFrameMaxBytes) throw Error(fmt::format("binary frame too large: {}", length));
    co_await skip_agent_body(reader, length, true);
    co_return std::nullopt;
  }
  if (length < proto::kAgentFrameHeaderBytes) {
    throw Error(fmt::format("binary frame too short: {} < header {}", length, proto::kAgentFrameHeaderBytes));
  }
  std::array<std::uint8_t, proto::kAgentFrameHeaderBytes> header{};
  co_await reader.read_exact(header);
  proto::agent_event::Frame frame;
  frame.pts_us = load_be64(header.data());
  frame.keyframe = header[8] != 0;
  co_await read_agent_body(reader, length - proto::kAgentFrameHeaderBytes, frame.data);
  co_return proto::AgentEvent(std::move(frame));
}

constexpr std::array<std::string_view, std::variant_size_v<proto::AgentEvent::variant>> kAgentEventLabels{
    "Heartbeat",   "Frame",         "CursorChanged",    "CursorPosition",        "MonitorsChanged",
    "EncoderInfo", "HostInfo",      "HostLocked",       "CursorImage",           "ClipboardChanged",
    "ClipboardImageChanged",        "ClipboardFileList", "Audio",               "FileOpResponse",
    "FileTransferAck",              "FileTransferChunk", "Exiting",
};

std::string_view agent_event_label(const proto::AgentEvent& event) {
  if (const auto* frame = std::get_if<proto::agent_event::Frame>(&event)) {
    return frame->keyframe ? "Frame(key)" : "Frame(delta)";
  }
  return kAgentEventLabels.at(event.index());
}

// The payload size the read line shows, for the kinds that carry a bulky one.
std::optional<std::size_t> agent_event_body_size(const proto::AgentEvent& event) {
  if (const auto* e = std::get_if<proto::agent_event::Frame>(&event)) return e->data.size();
  if (const auto* e = std::get_if<proto::agent_event::ClipboardChanged>(&event)) return e->text.size();
  if (const auto* e = std::get_if<proto::agent_event::ClipboardImageChanged>(&event)) return e->png.size();
  if (const auto* e = std::get_if<proto::agent_event::Audio>(&event)) return e->encoded.size();
  if (const auto* e = std::get_if<proto::agent_event::FileTransferChunk>(&event)) return e->bytes.size();
  return std::nullopt;
}

void log_agent_read(std::uint64_t count, const proto::AgentEvent& event) {
  if (!log::enabled(log::Level::Debug, kSessionLogTarget)) return;
  if (const auto size = agent_event_body_size(event)) {
    log::emit(log::Level::Debug, kSessionLogTarget, "agent → service read",
              {log::field("count", count), log::field("kind", agent_event_label(event)), log::field("body_size", *size)});
  } else {
    log::emit(log::Level::Debug, kSessionLogTarget, "agent → service read",
              {log::field("count", count), log::field("kind", agent_event_label(event))});
  }
}

// The file-operation stream's message for one of the three file events, else nullopt.
std::optional<proto::FileStreamServer> file_stream_message(proto::AgentEvent& event) {
  if (auto* e = std::get_if<proto::agent_event::FileOpResponse>(&event)) {
    return proto::FileStreamServer(proto::file_stream_server::Response{std::move(e->resp)});
  }
  if (auto* e = std::get_if<proto::agent_event::FileTransferAck>(&event)) {
    return proto::FileStreamServer(proto::file_stream_server::UploadAck{e->transfer_id, e->written_through});
  }
  if (auto* e = std::get_if<proto::agent_event::FileTransferChunk>(&event)) {
    return proto::FileStreamServer(
        proto::file_stream_server::DownloadChunk{e->transfer_id, e->offset, std::move(e->bytes), e->eof});
  }
  return std::nullopt;
}

// Whether a viewer that comes later needs the newest event of this kind: it tells how the host
// is, not what happened once.
bool describes_host_state(const proto::AgentEvent& event) {
  return std::holds_alternative<proto::EncoderInfo>(event) || std::holds_alternative<proto::HostInfo>(event) ||
         std::holds_alternative<proto::agent_event::MonitorsChanged>(event) ||
         std::holds_alternative<proto::agent_event::CursorChanged>(event) ||
         std::holds_alternative<proto::agent_event::CursorPosition>(event) ||
         std::holds_alternative<proto::CursorImage>(event) || std::holds_alternative<proto::HostLockState>(event) ||
         std::holds_alternative<proto::agent_event::ClipboardChanged>(event) ||
         std::holds_alternative<proto::agent_event::ClipboardImageChanged>(event) ||
         std::holds_alternative<proto::agent_event::ClipboardFileList>(event);
}

// Keeps `event` as the newest of its kind, the kinds in their order.
void keep_newest(std::vector<proto::AgentEvent>& latest, proto::AgentEvent event) {
  const auto same = std::find_if(latest.begin(), latest.end(),
                                 [&](const proto::AgentEvent& e) { return e.index() == event.index(); });
  if (same != latest.end()) {
    *same = std::move(event);
    return;
  }
  const auto after = std::find_if(latest.begin(), latest.end(),
                                  [&](const proto::AgentEvent& e) { return e.index() > event.index(); });
  latest.insert(after, std::move(event));
}

// Host and encoder info are kept beside the keyframe, for viewers that start or resume later.
void cache_stream_info(host_engine::KeyframeCache& cache, const proto::AgentEvent& event, const SharedOutbound& item) {
  if (std::holds_alternative<proto::HostInfo>(event)) {
    const std::lock_guard lock(cache.mutex);
    cache.host_info = item;
  } else if (std::holds_alternative<proto::EncoderInfo>(event)) {
    const std::lock_guard lock(cache.mutex);
    cache.encoder_info = item;
  }
}

}  // namespace

asio::awaitable<ipc::PipeReader> drain_agent_until_paired(ipc::PipeReader agent,
                                                          std::shared_ptr<AgentStateBeforePairing> state,
                                                          std::shared_ptr<runtime::Notify> paired) {
  std::size_t dropped = 0;
  // One registration for the whole wait: a pairing that wakes it while the pipe wins the race
  // below is still seen on the next turn, never lost with the discarded branch.
  runtime::Notify::Registration pairing = paired->prepare();
  while (!state->error && !pairing.is_notified()) {
    auto woke = co_await (agent.wait_readable() || pairing.wait());
    if (woke.index() == 1) break;
    // A frame is read whole once it has begun, so the reader stays on a frame boundary.
    runtime::Attempt<std::optional<proto::AgentEvent>> read = co_await runtime::attempt(read_agent_event(agent));
    if (!read) {
      if (runtime::is_cancellation(read.error)) std::rethrow_exception(read.error);
      state->error = read.error;
    } else if (*read.value) {
      if (describes_host_state(**read.value)) {
        keep_newest(state->latest, std::move(**read.value));
      } else {
        ++dropped;
      }
    }
  }
  if (state->error && !pairing.is_notified()) co_await pairing.wait();
  BV_LOG_DEBUG(kSessionLogTarget, "agent events dropped while no viewer was paired", log::field("count", dropped));
  co_return std::move(agent);
}

asio::awaitable<void> agent_reader(AgentReaderInputs inputs) {
  std::uint64_t count = 0;
  if (inputs.before_pairing) {
    if (inputs.before_pairing->error) std::rethrow_exception(inputs.before_pairing->error);
    for (proto::AgentEvent& event : inputs.before_pairing->latest) {
      SharedOutbound item = std::make_shared<const ViewerOutbound>(host_engine::viewer_outbound::Agent{event});
      cache_stream_info(*inputs.keyframe_cache, event, item);
      if (inputs.video_fanout.send(std::move(item)) == 0) co_return;
    }
    inputs.before_pairing.reset();
  }
  bool awaiting_keyframe = true;
  for (;;) {
    std::optional<proto::AgentEvent> read = co_await read_agent_event(inputs.agent);
    if (!read) continue;
    proto::AgentEvent event = std::move(*read);
    ++count;
    log_agent_read(count, event);

    if (auto* audio = std::get_if<proto::agent_event::Audio>(&event)) {
      if (!inputs.audio) continue;
      if (!co_await inputs.audio->send(pipe::AudioPacket{audio->pts_us, std::move(audio->encoded)})) co_return;
      continue;
    }
    if (std::optional<proto::FileStreamServer> message = file_stream_message(event)) {
      if (!inputs.fileop_out) {
        BV_LOG_WARN(kSessionLogTarget, "file-op event with no fileop_out_tx wired; dropping");
        continue;
      }
      if (!co_await inputs.fileop_out->send(std::move(*message))) co_return;
      continue;
    }

    const auto* frame = std::get_if<proto::agent_event::Frame>(&event);
    const bool keyframe = frame != nullptr && frame->keyframe;
    if (frame != nullptr && awaiting_keyframe) {
      if (!keyframe) continue;  // no viewer can start from it
      awaiting_keyframe = false;
    }
    SharedOutbound item = std::make_shared<const ViewerOutbound>(host_engine::viewer_outbound::Agent{std::move(event)});
    cache_stream_info(*inputs.keyframe_cache, std::get<host_engine::viewer_outbound::Agent>(*item).event, item);
    if (keyframe) {
      // Before publishing: a viewer that subscribes in between still finds this keyframe.
      SharedOutbound previous;
      {
        const std::lock_guard lock(inputs.keyframe_cache->mutex);
        previous = std::exchange(inputs.keyframe_cache->item, item);
      }
    }
    if (inputs.video_fanout.send(std::move(item)) == 0) co_return;
  }
}

}  // namespace brimvale::host_service::win::session
