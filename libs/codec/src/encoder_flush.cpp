#include "brimvale/codec/encoder_flush.hpp"

#include "brimvale/base/error.hpp"
#include "ffmpeg_support.hpp"

namespace brimvale::codec {

std::vector<EncodedPacket> flush_codec_context(AVCodecContext& context) {
  if (const int rc = avcodec_send_frame(&context, nullptr); rc < 0) {
    throw Error("avcodec_send_frame failed", std::make_exception_ptr(Error(detail::ffmpeg_error_text(rc))));
  }
  detail::PacketPtr packet(av_packet_alloc());
  if (!packet) throw Error("av_packet_alloc failed");
  std::vector<EncodedPacket> packets;
  // End of stream, "again" or an error: whatever ends the drain is not reported.
  while (avcodec_receive_packet(&context, packet.get()) >= 0) {
    if (packet->data != nullptr && packet->size > 0) {
      packets.push_back(EncodedPacket{Bytes(packet->data, packet->data + packet->size),
                                      (packet->flags & AV_PKT_FLAG_KEY) != 0});
    }
    av_packet_unref(packet.get());
  }
  return packets;
}

}  // namespace brimvale::codec
