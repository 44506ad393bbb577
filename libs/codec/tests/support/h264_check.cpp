#include "h264_check.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

namespace brimvale::codec::test {

std::vector<int> nal_types(std::span<const std::uint8_t> packet) {
  std::vector<int> types;
  for (std::size_t i = 0; i + 3 < packet.size(); ++i) {
    if (packet[i] == 0 && packet[i + 1] == 0 && packet[i + 2] == 1) {
      types.push_back(packet[i + 3] & 0x1f);
      i += 3;
    }
  }
  return types;
}

bool has_idr_slice(std::span<const std::uint8_t> packet) {
  for (int type : nal_types(packet)) {
    if (type == 5) return true;
  }
  return false;
}

struct H264Decoder::Core {
  AVCodecContext* context = nullptr;
  AVFrame* frame = nullptr;
  AVPacket* packet = nullptr;

  std::vector<DecodedPicture> receive() {
    std::vector<DecodedPicture> pictures;
    while (avcodec_receive_frame(context, frame) >= 0) {
      DecodedPicture p;
      p.width = frame->width;
      p.height = frame->height;
      p.key_frame = frame->key_frame != 0;
      p.intra = frame->pict_type == AV_PICTURE_TYPE_I;
      p.y = frame->data[0][0];
      p.u = frame->data[1][0];
      p.v = frame->data[2][0];
      for (int row = 0; row < frame->height; ++row) {
        const std::uint8_t* line = frame->data[0] + static_cast<std::ptrdiff_t>(row) * frame->linesize[0];
        p.luma.insert(p.luma.end(), line, line + frame->width);
      }
      pictures.push_back(std::move(p));
      av_frame_unref(frame);
    }
    return pictures;
  }
};

H264Decoder::H264Decoder() : core_(std::make_unique<Core>()) {
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  if (codec == nullptr) throw std::runtime_error("no H.264 decoder in this ffmpeg build");
  core_->context = avcodec_alloc_context3(codec);
  core_->frame = av_frame_alloc();
  core_->packet = av_packet_alloc();
  if (avcodec_open2(core_->context, codec, nullptr) < 0) throw std::runtime_error("cannot open the H.264 decoder");
}

H264Decoder::~H264Decoder() {
  av_packet_free(&core_->packet);
  av_frame_free(&core_->frame);
  avcodec_free_context(&core_->context);
}

std::vector<DecodedPicture> H264Decoder::decode(std::span<const std::uint8_t> packet) {
  if (av_new_packet(core_->packet, static_cast<int>(packet.size())) < 0) throw std::runtime_error("av_new_packet");
  std::copy(packet.begin(), packet.end(), core_->packet->data);
  const int rc = avcodec_send_packet(core_->context, core_->packet);
  av_packet_unref(core_->packet);
  if (rc < 0) throw std::runtime_error("the decoder refused a packet: " + std::to_string(rc));
  return core_->receive();
}

std::vector<DecodedPicture> H264Decoder::finish() {
  avcodec_send_packet(core_->context, nullptr);
  return core_->receive();
}

std::vector<std::uint8_t> solid_bgra(std::uint32_t width, std::uint32_t height, std::size_t stride, std::uint8_t b,
                                     std::uint8_t g, std::uint8_t r) {
  std::vector<std::uint8_t> pixels(stride * height, 0);
  for (std::size_t row = 0; row < height; ++row) {
    for (std::size_t col = 0; col < width; ++col) {
      std::uint8_t* p = pixels.data() + row * stride + col * 4;
      p[0] = b;
      p[1] = g;
      p[2] = r;
      p[3] = 255;
    }
  }
  return pixels;
}

}  // namespace brimvale::codec::test
