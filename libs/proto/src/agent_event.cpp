#include "brimvale/proto/agent_event.hpp"

#include <string>

#include "brimvale/base/error.hpp"
#include "brimvale/proto/tables/agent_event.hpp"
#include "brimvale/proto/tables/debug_form.hpp"

namespace brimvale::proto {

Bytes encode_agent_frame_body(const agent_event::Frame& frame) {
  if (frame.data.size() > kAgentFrameMaxDataBytes) {
    throw Error("frame too large: " + std::to_string(kAgentFrameHeaderBytes + frame.data.size()));
  }
  Bytes body;
  body.reserve(kAgentFrameHeaderBytes + frame.data.size());
  for (int shift = 56; shift >= 0; shift -= 8) body.push_back(static_cast<std::uint8_t>(frame.pts_us >> shift));
  body.push_back(frame.keyframe ? 1 : 0);
  body.insert(body.end(), frame.data.begin(), frame.data.end());
  return body;
}

agent_event::Frame decode_agent_frame_body(std::span<const std::uint8_t> body) {
  if (body.size() < kAgentFrameHeaderBytes) {
    throw Error("binary frame too short: " + std::to_string(body.size()) + " < header " +
                std::to_string(kAgentFrameHeaderBytes));
  }
  if (body.size() > kAgentFrameMaxBodyBytes) throw Error("binary frame too large: " + std::to_string(body.size()));
  agent_event::Frame frame;
  for (std::size_t i = 0; i < 8; ++i) frame.pts_us = (frame.pts_us << 8) | body[i];
  frame.keyframe = body[8] != 0;
  frame.data.assign(body.begin() + kAgentFrameHeaderBytes, body.end());
  return frame;
}

std::size_t deserialize_agent_event_tag(json::TextReader& reader) {
  constexpr auto& names = json::Enum<AgentEvent>::names;
  return reader.read_identifier(names.data(), names.size(), -1);
}

template <>
AgentEvent decode<AgentEvent>(std::string_view text) {
  return json::from_json<AgentEvent>(text);
}

std::string encode(const AgentEvent& event) { return json::to_json(event); }

template void append_debug_form(std::string&, const AgentEvent&);

}  // namespace brimvale::proto
