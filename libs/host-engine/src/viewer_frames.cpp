#include "brimvale/host_engine/viewer_frames.hpp"

#include <algorithm>
#include <limits>
#include <string_view>

#include "brimvale/base/error.hpp"
#include "brimvale/transport/quic.hpp"
#include "brimvale/transport/sealed.hpp"

namespace brimvale::host_engine {

namespace {

void header_store_le32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void header_store_le64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint32_t header_load_le32(const std::uint8_t* p) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
std::uint64_t header_load_le64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// A JSON document as the payload of one frame of kind `flags`.
template <class Message>
Bytes state_frame_of(std::string_view context, std::uint32_t flags, const Message& message) {
  std::string json = with_context(context, [&] { return proto::encode(message); });
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(json.data());
  return make_viewer_frame(0, flags, std::span(bytes, json.size()));
}

}  // namespace

void VideoFrameHeader::write_to(std::span<std::uint8_t, kVideoFrameHeaderBytes> out) const {
  header_store_le64(out.data(), pts_us);
  header_store_le32(out.data() + 8, flags);
  header_store_le32(out.data() + 12, length);
}

VideoFrameHeader VideoFrameHeader::read_from(std::span<const std::uint8_t, kVideoFrameHeaderBytes> in) {
  return VideoFrameHeader{header_load_le64(in.data()), header_load_le32(in.data() + 8), header_load_le32(in.data() + 12)};
}

Bytes make_viewer_frame(std::uint64_t pts_us, std::uint32_t flags, std::span<const std::uint8_t> payload) {
  if (payload.size() > std::numeric_limits<std::uint32_t>::max()) {
    throw Error("viewer frame payload too large: " + std::to_string(payload.size()));
  }
  Bytes frame(kVideoFrameHeaderBytes + payload.size());
  VideoFrameHeader{pts_us, flags, static_cast<std::uint32_t>(payload.size())}.write_to(
      std::span<std::uint8_t, kVideoFrameHeaderBytes>(frame.data(), kVideoFrameHeaderBytes));
  std::copy(payload.begin(), payload.end(), frame.begin() + kVideoFrameHeaderBytes);
  return frame;
}

Bytes control_state_frame(const proto::ControlState& state) {
  return state_frame_of("encode ControlState", kVideoFlagControlState, state);
}

Bytes control_request_frame(const proto::ControlRequest& request) {
  return state_frame_of("encode ControlRequest", kVideoFlagControlRequest, request);
}

Bytes join_state_frame(const proto::JoinState& state) {
  return state_frame_of("encode JoinState", kVideoFlagJoinState, state);
}

Bytes host_control_result_frame(const proto::HostControlResult& result) {
  return state_frame_of("encode HostControlResult", kVideoFlagControlResult, result);
}

boost::asio::awaitable<void> send_control_state(transport::SendStream& stream, transport::ChannelCipher& cipher,
                                                const proto::ControlState& state) {
  const Bytes frame = control_state_frame(state);
  co_await transport::write_sealed_frame(stream, cipher, frame);
}

boost::asio::awaitable<void> send_control_request(transport::SendStream& stream, transport::ChannelCipher& cipher,
                                                  const proto::ControlRequest& request) {
  const Bytes frame = control_request_frame(request);
  co_await transport::write_sealed_frame(stream, cipher, frame);
}

boost::asio::awaitable<void> send_join_state(transport::SendStream& stream, transport::ChannelCipher& cipher,
                                             const proto::JoinState& state) {
  const Bytes frame = join_state_frame(state);
  co_await transport::write_sealed_frame(stream, cipher, frame);
}

}  // namespace brimvale::host_engine
