#include "main/outbound_writer.hpp"

#include <array>
#include <exception>
#include <span>
#include <variant>

#include <fmt/format.h>

#include "brimvale/base/endian.hpp"
#include "brimvale/logging/logging.hpp"
#include "brimvale/runtime/failure_of.hpp"
#include "main/log_target.hpp"

namespace brimvale::capture_agent {

namespace asio = boost::asio;

asio::awaitable<void> write_agent_frame(ipc::PipeWriter& writer, const proto::AgentEvent& event) {
  co_await write_json_frame(writer, event);
}

asio::awaitable<void> write_binary_frame(ipc::PipeWriter& writer, const proto::agent_event::Frame& frame) {
  const std::size_t n = frame.data.size();
  if (n > kAgentFrameMaxDataBytes) {
    throw Error(fmt::format("frame too large: {}", n + proto::kAgentFrameHeaderBytes));
  }
  // The one copy of the picture: into the buffer behind its header.
  Bytes body(proto::kAgentFrameHeaderBytes + n);
  store_be64(std::span<std::uint8_t>(body.data(), 8), frame.pts_us);
  body[8] = frame.keyframe ? 1 : 0;
  std::copy(frame.data.begin(), frame.data.end(), body.begin() + proto::kAgentFrameHeaderBytes);
  std::array<std::uint8_t, 4> word{};
  store_be32(std::span<std::uint8_t>(word), static_cast<std::uint32_t>(body.size()) | proto::kAgentBinaryFrameFlag);
  co_await writer.write_all(word, body);
}

namespace {

// A picture as a binary frame, any other event as JSON.
asio::awaitable<void> write_outbound_event(ipc::PipeWriter& writer, const proto::AgentEvent& event) {
  if (const auto* frame = std::get_if<proto::agent_event::Frame>(&event)) {
    co_await write_binary_frame(writer, *frame);
  } else {
    co_await write_agent_frame(writer, event);
  }
}

}  // namespace

asio::awaitable<void> outbound_writer(EventReceiver events, ipc::PipeWriter writer) {
  for (;;) {
    auto event = co_await events.recv();
    if (!event) co_return;
    if (const std::exception_ptr failure = co_await runtime::failure_of(write_outbound_event(writer, *event))) {
      BV_LOG_WARN(kAgentLogTarget, "agent outbound pipe write failed; outbound exiting",
                  log::error_field("error", failure));
      events.close();
      co_return;
    }
  }
}

}  // namespace brimvale::capture_agent
