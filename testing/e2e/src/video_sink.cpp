#include "brimvale/testing/e2e/video_sink.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include <png.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

namespace brimvale::testing::e2e {
namespace {

std::string av_text(int code) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, buf, sizeof buf);
  return buf;
}

constexpr AVRational kMicroseconds{1, 1'000'000};

}  // namespace

struct VideoSink::State {
  std::optional<std::filesystem::path> mp4_path;
  AVCodecContext* decoder = nullptr;
  AVPacket* packet = nullptr;
  AVFrame* frame = nullptr;
  SwsContext* scaler = nullptr;
  AVFormatContext* muxer = nullptr;
  bool header_written = false;
  bool finished = false;  // the file is closed to further packets
  bool seen_keyframe = false;
  std::int64_t last_dts = AV_NOPTS_VALUE;

  ~State() {
    sws_freeContext(scaler);
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&decoder);
    if (muxer) {
      if (muxer->pb) avio_closep(&muxer->pb);
      avformat_free_context(muxer);
    }
  }

  // Opens the file on the first keyframe: the MP4 muxer takes the stream's parameter sets from
  // the first packet it is given.
  void open_file(const AVCodecContext& decoded) {
    const std::string path = mp4_path->string();
    int rc = avformat_alloc_output_context2(&muxer, nullptr, "mp4", path.c_str());
    if (rc < 0 || !muxer) throw std::runtime_error("mp4: cannot create the muxer: " + av_text(rc));
    AVStream* stream = avformat_new_stream(muxer, nullptr);
    if (!stream) throw std::runtime_error("mp4: cannot add a stream");
    stream->time_base = kMicroseconds;
    stream->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
    stream->codecpar->codec_id = AV_CODEC_ID_H264;
    stream->codecpar->width = decoded.width;
    stream->codecpar->height = decoded.height;
    stream->codecpar->format = AV_PIX_FMT_YUV420P;
    if ((rc = avio_open(&muxer->pb, path.c_str(), AVIO_FLAG_WRITE)) < 0) {
      throw std::runtime_error("mp4: cannot open " + path + ": " + av_text(rc));
    }
    if ((rc = avformat_write_header(muxer, nullptr)) < 0) throw std::runtime_error("mp4: header: " + av_text(rc));
    header_written = true;
  }

  void write(std::span<const std::uint8_t> data, std::uint64_t pts_us, bool keyframe) {
    AVPacket* out = av_packet_alloc();
    if (!out) throw std::runtime_error("mp4: out of memory");
    int rc = av_new_packet(out, static_cast<int>(data.size()));
    if (rc >= 0) {
      std::copy(data.begin(), data.end(), out->data);
      AVStream* stream = muxer->streams[0];
      std::int64_t ts = av_rescale_q(static_cast<std::int64_t>(pts_us), kMicroseconds, stream->time_base);
      // The host's stamps only ever go forward; a repeated one would make the muxer refuse.
      if (last_dts != AV_NOPTS_VALUE && ts <= last_dts) ts = last_dts + 1;
      last_dts = ts;
      out->pts = out->dts = ts;
      out->stream_index = 0;
      if (keyframe) out->flags |= AV_PKT_FLAG_KEY;
      rc = av_interleaved_write_frame(muxer, out);
    }
    av_packet_free(&out);
    if (rc < 0) throw std::runtime_error("mp4: write: " + av_text(rc));
  }
};

VideoSink::VideoSink(std::optional<std::filesystem::path> mp4) : state_(std::make_unique<State>()) {
  state_->mp4_path = std::move(mp4);
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  if (!codec) throw std::runtime_error("no H.264 decoder");
  state_->decoder = avcodec_alloc_context3(codec);
  state_->packet = av_packet_alloc();
  state_->frame = av_frame_alloc();
  if (!state_->decoder || !state_->packet || !state_->frame) throw std::runtime_error("decoder: out of memory");
  // One picture out for each packet in: the latency figures need the picture of this packet.
  state_->decoder->thread_count = 1;
  state_->decoder->flags |= AV_CODEC_FLAG_LOW_DELAY;
  if (const int rc = avcodec_open2(state_->decoder, codec, nullptr); rc < 0) {
    throw std::runtime_error("cannot open the H.264 decoder: " + av_text(rc));
  }
}

VideoSink::~VideoSink() {
  try {
    finish();
  } catch (const std::exception&) {
    // A file that cannot be finished is reported by an explicit finish(); nothing to do here.
  }
}

void VideoSink::finish() {
  state_->finished = true;
  if (state_->muxer && state_->header_written) {
    state_->header_written = false;
    if (const int rc = av_write_trailer(state_->muxer); rc < 0) throw std::runtime_error("mp4: trailer: " + av_text(rc));
  }
}

std::optional<RgbPicture> VideoSink::push(std::span<const std::uint8_t> data, std::uint64_t pts_us, bool keyframe) {
  State& s = *state_;
  if (!s.seen_keyframe && !keyframe) return std::nullopt;
  s.seen_keyframe = true;

  av_packet_unref(s.packet);
  if (av_new_packet(s.packet, static_cast<int>(data.size())) < 0) throw std::runtime_error("decoder: out of memory");
  std::copy(data.begin(), data.end(), s.packet->data);
  s.packet->pts = static_cast<std::int64_t>(pts_us);
  if (int rc = avcodec_send_packet(s.decoder, s.packet); rc < 0) {
    throw std::runtime_error("decoder refused a packet: " + av_text(rc));
  }
  std::optional<RgbPicture> picture;
  for (;;) {
    const int rc = avcodec_receive_frame(s.decoder, s.frame);
    if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) break;
    if (rc < 0) throw std::runtime_error("decoder failed: " + av_text(rc));
    RgbPicture out;
    out.width = s.frame->width;
    out.height = s.frame->height;
    out.pixels.resize(static_cast<std::size_t>(out.width) * static_cast<std::size_t>(out.height) * 3);
    s.scaler = sws_getCachedContext(s.scaler, out.width, out.height, static_cast<AVPixelFormat>(s.frame->format),
                                    out.width, out.height, AV_PIX_FMT_RGB24, SWS_POINT, nullptr, nullptr, nullptr);
    if (!s.scaler) throw std::runtime_error("no conversion to RGB");
    std::uint8_t* dst[4] = {out.pixels.data(), nullptr, nullptr, nullptr};
    int dst_stride[4] = {out.width * 3, 0, 0, 0};
    sws_scale(s.scaler, s.frame->data, s.frame->linesize, 0, out.height, dst, dst_stride);
    picture = std::move(out);
  }
  if (s.mp4_path && !s.finished) {
    if (!s.muxer && keyframe && s.decoder->width > 0) s.open_file(*s.decoder);
    if (s.muxer) s.write(data, pts_us, keyframe);
  }
  return picture;
}

Mp4Summary probe_mp4(const std::filesystem::path& path) {
  AVFormatContext* input = nullptr;
  if (const int rc = avformat_open_input(&input, path.c_str(), av_find_input_format("mp4"), nullptr); rc < 0) {
    throw std::runtime_error("cannot open " + path.string() + ": " + av_text(rc));
  }
  struct Close {
    AVFormatContext*& input;
    ~Close() { avformat_close_input(&input); }
  } close{input};
  if (const int rc = avformat_find_stream_info(input, nullptr); rc < 0) {
    throw std::runtime_error("cannot read " + path.string() + ": " + av_text(rc));
  }
  const int video = av_find_best_stream(input, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (video < 0) throw std::runtime_error(path.string() + " has no video stream");
  Mp4Summary summary;
  summary.width = input->streams[video]->codecpar->width;
  summary.height = input->streams[video]->codecpar->height;
  AVPacket* packet = av_packet_alloc();
  if (!packet) throw std::runtime_error("out of memory");
  while (av_read_frame(input, packet) >= 0) {
    if (packet->stream_index == video) {
      ++summary.packets;
      if (packet->flags & AV_PKT_FLAG_KEY) ++summary.keyframes;
    }
    av_packet_unref(packet);
  }
  av_packet_free(&packet);
  return summary;
}

void write_png(const RgbPicture& picture, const std::filesystem::path& path) {
  FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) throw std::runtime_error("cannot create " + path.string());
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (!png || !info || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    std::fclose(file);
    throw std::runtime_error("cannot write " + path.string());
  }
  png_init_io(png, file);
  png_set_IHDR(png, info, static_cast<png_uint_32>(picture.width), static_cast<png_uint_32>(picture.height), 8,
               PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = 0; y < picture.height; ++y) {
    png_write_row(png, picture.pixels.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(picture.width) * 3);
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  if (std::fclose(file) != 0) throw std::runtime_error("cannot finish " + path.string());
}

RgbPicture read_png(const std::filesystem::path& path) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) {
    throw std::runtime_error("cannot read " + path.string() + ": " + image.message);
  }
  image.format = PNG_FORMAT_RGB;
  RgbPicture picture;
  picture.width = static_cast<int>(image.width);
  picture.height = static_cast<int>(image.height);
  picture.pixels.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, picture.pixels.data(), 0, nullptr)) {
    const std::string message = image.message;
    png_image_free(&image);
    throw std::runtime_error("cannot decode " + path.string() + ": " + message);
  }
  return picture;
}

}  // namespace brimvale::testing::e2e
