#include "brimvale/codec/encoder_flush.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "brimvale/base/error.hpp"
#include "h264_check.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace brimvale::codec {
namespace {

constexpr int kFlushW = 64;
constexpr int kFlushH = 48;

// libx264 with its look-ahead and B-pictures, which keep frames in flight until the end of the
// stream (the capture encoder's low-latency settings hold none back).
CodecContextPtr delaying_x264() {
  const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
  if (codec == nullptr) return nullptr;
  CodecContextPtr context(avcodec_alloc_context3(codec));
  context->width = kFlushW;
  context->height = kFlushH;
  context->pix_fmt = AV_PIX_FMT_YUV420P;
  context->time_base = AVRational{1, 30};
  context->gop_size = 5;
  context->max_b_frames = 2;
  if (avcodec_open2(context.get(), codec, nullptr) < 0) return nullptr;
  return context;
}

// Sends `count` frames whose luma rises with the frame index; returns the packets released.
std::vector<EncodedPacket> send_frames(AVCodecContext& context, int count) {
  std::vector<EncodedPacket> out;
  AVFrame* frame = av_frame_alloc();
  frame->format = AV_PIX_FMT_YUV420P;
  frame->width = kFlushW;
  frame->height = kFlushH;
  av_frame_get_buffer(frame, 0);
  AVPacket* packet = av_packet_alloc();
  for (int i = 0; i < count; ++i) {
    av_frame_make_writable(frame);
    for (int p = 0; p < 3; ++p) {
      const int rows = p == 0 ? kFlushH : kFlushH / 2;
      for (int y = 0; y < rows; ++y) {
        std::fill_n(frame->data[p] + y * frame->linesize[p], frame->linesize[p], p == 0 ? 16 + i * 8 : 128);
      }
    }
    frame->pts = i;
    EXPECT_GE(avcodec_send_frame(&context, frame), 0);
    while (avcodec_receive_packet(&context, packet) >= 0) {
      out.push_back(EncodedPacket{Bytes(packet->data, packet->data + packet->size),
                                  (packet->flags & AV_PKT_FLAG_KEY) != 0});
      av_packet_unref(packet);
    }
  }
  av_packet_free(&packet);
  av_frame_free(&frame);
  return out;
}

TEST(EncoderFlush, RemainingPacketsComeOutInOrderWithKeyFlagsThenEndOfStream) {
  CodecContextPtr context = delaying_x264();
  ASSERT_TRUE(context);
  constexpr int kFrames = 12;
  std::vector<EncodedPacket> stream = send_frames(*context, kFrames);
  const std::size_t before = stream.size();
  const std::vector<EncodedPacket> rest = flush_codec_context(*context);
  ASSERT_FALSE(rest.empty());
  EXPECT_EQ(before + rest.size(), static_cast<std::size_t>(kFrames));
  for (const auto& p : rest) {
    EXPECT_FALSE(p.data.empty());
    // FFmpeg's key flag marks exactly the packets that start a picture anew.
    EXPECT_EQ(p.keyframe, test::has_idr_slice(p.data));
  }
  stream.insert(stream.end(), rest.begin(), rest.end());

  // In decode order: the decoder gives every picture back, in display order, luma rising.
  test::H264Decoder decoder;
  std::vector<test::DecodedPicture> pictures;
  for (const auto& p : stream) {
    for (auto& pic : decoder.decode(p.data)) pictures.push_back(std::move(pic));
  }
  for (auto& pic : decoder.finish()) pictures.push_back(std::move(pic));
  ASSERT_EQ(pictures.size(), static_cast<std::size_t>(kFrames));
  for (std::size_t i = 1; i < pictures.size(); ++i) EXPECT_GT(pictures[i].y, pictures[i - 1].y) << i;

  // The stream has ended: a second flush is refused with the end-of-stream error.
  try {
    flush_codec_context(*context);
    FAIL() << "second flush succeeded";
  } catch (const Error& e) {
    EXPECT_EQ(describe(e), "avcodec_send_frame failed: End of file");
  }
}

TEST(EncoderFlush, CaptureEncoderHoldsNothingBackAndRefusesFramesAfterIt) {
  H264Encoder encoder = open_h264_encoder(64, 48, 30, 1000);
  const auto pixels = test::solid_bgra(64, 48, 64 * 4, 10, 20, 30);
  EXPECT_EQ(encode_bgra(encoder, pixels, 64 * 4).size(), 1u);
  EXPECT_TRUE(flush_encoder(encoder).empty());
  EXPECT_THROW(encode_bgra(encoder, pixels, 64 * 4), Error);
  EXPECT_THROW(flush_encoder(encoder), Error);
}

}  // namespace
}  // namespace brimvale::codec
