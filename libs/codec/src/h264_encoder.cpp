#include "brimvale/codec/h264_encoder.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

#include "brimvale/base/error.hpp"
#include "brimvale/codec/bgra_to_i420.hpp"
#include "brimvale/codec/encoder_flush.hpp"
#include "brimvale/logging/logging.hpp"
#include "ffmpeg_support.hpp"

extern "C" {
#include <libavutil/dict.h>
}

namespace brimvale::codec {

using detail::ffmpeg_error_text;
using detail::kLogTarget;

namespace {

// The candidates worth trying in this process, once settle_encoder_candidates has run.
struct SettledCandidates {
  std::mutex mutex;
  std::condition_variable done;
  bool running = false;
  std::optional<std::vector<std::string_view>> usable;
};

SettledCandidates& settled_candidates() {
  static SettledCandidates settled;
  return settled;
}

// The settled candidates (waiting for a settling under way), else every candidate.
std::vector<std::string_view> candidates_to_try() {
  auto& settled = settled_candidates();
  std::unique_lock lock(settled.mutex);
  settled.done.wait(lock, [&] { return !settled.running; });
  if (settled.usable) return *settled.usable;
  return {kEncoderCandidates.begin(), kEncoderCandidates.end()};
}

struct PrivateOption {
  const char* name;
  const char* value;
};

// Each candidate's low-latency options, set in this order.
std::span<const PrivateOption> private_options_of(std::string_view name) {
  static constexpr PrivateOption kNvenc[] = {{"preset", "p1"}, {"tune", "ull"}, {"rc", "cbr"}, {"delay", "0"}};
  static constexpr PrivateOption kQsv[] = {{"preset", "veryfast"}, {"async_depth", "1"}, {"low_power", "1"}};
  static constexpr PrivateOption kAmf[] = {{"usage", "ultralowlatency"}, {"quality", "speed"}, {"rc", "cbr"}};
  static constexpr PrivateOption kX264[] = {{"preset", "ultrafast"}, {"tune", "zerolatency"}};
  if (name == "h264_nvenc") return kNvenc;
  if (name == "h264_qsv") return kQsv;
  if (name == "h264_amf") return kAmf;
  return kX264;
}

AVPixelFormat av_format_of(InputPixelFormat format) {
  return format == InputPixelFormat::Nv12 ? AV_PIX_FMT_NV12 : AV_PIX_FMT_YUV420P;
}

InputPixelFormat input_format_of(std::string_view name) {
  return is_hardware_encoder(name) ? InputPixelFormat::Nv12 : InputPixelFormat::Yuv420p;
}

// The planes of a writable YUV420P frame, each as long as its rows reach.
I420Planes i420_planes_of(AVFrame& frame) {
  const auto plane = [&](int index, int rows) {
    const auto line = static_cast<std::size_t>(frame.linesize[index]);
    return std::span<std::uint8_t>(frame.data[index], line * static_cast<std::size_t>(rows));
  };
  const int chroma_rows = (frame.height + 1) / 2;
  return I420Planes{plane(0, frame.height), static_cast<std::size_t>(frame.linesize[0]),
                    plane(1, chroma_rows),  static_cast<std::size_t>(frame.linesize[1]),
                    plane(2, chroma_rows),  static_cast<std::size_t>(frame.linesize[2])};
}

struct DictDeleter {
  void operator()(AVDictionary* dict) const noexcept { av_dict_free(&dict); }
};

// Sends one frame (or the end of the stream for none), then takes every packet that is ready.
std::vector<EncodedPacket> send_and_receive(AVCodecContext* context, const AVFrame* frame) {
  if (const int rc = avcodec_send_frame(context, frame); rc < 0) {
    throw Error("avcodec_send_frame failed", std::make_exception_ptr(Error(ffmpeg_error_text(rc))));
  }
  detail::PacketPtr packet(av_packet_alloc());
  if (!packet) throw Error("av_packet_alloc failed");
  std::vector<EncodedPacket> packets;
  // Any negative code ends the loop: EAGAIN (needs more input), end of stream, or an error.
  while (avcodec_receive_packet(context, packet.get()) >= 0) {
    if (packet->data != nullptr && packet->size > 0) {
      packets.push_back(EncodedPacket{Bytes(packet->data, packet->data + packet->size),
                                      (packet->flags & AV_PKT_FLAG_KEY) != 0});
    }
    av_packet_unref(packet.get());
  }
  return packets;
}

}  // namespace

std::uint32_t x264_thread_count(std::uint32_t width, std::uint32_t height) noexcept {
  const std::uint64_t pixels = std::uint64_t{width} * height;
  const std::uint64_t threads = (pixels + kX264PixelsPerThread - 1) / kX264PixelsPerThread;
  return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(threads, 1, kX264MaxThreads));
}

bool is_hardware_encoder(std::string_view name) noexcept {
  return name == "h264_nvenc" || name == "h264_qsv" || name == "h264_amf";
}

void CodecContextDeleter::operator()(AVCodecContext* context) const noexcept { avcodec_free_context(&context); }

CodecContextPtr build_encoder_context(std::string_view name, std::uint32_t width, std::uint32_t height,
                                      std::uint32_t fps, std::uint32_t bitrate_kbps, FirstPicture first) {
  const std::string name_text(name);
  const AVCodec* codec = avcodec_find_encoder_by_name(name_text.c_str());
  if (codec == nullptr) throw Error(fmt::format("encoder {} not present in this ffmpeg build", name));

  CodecContextPtr context(avcodec_alloc_context3(codec));
  if (!context) throw Error("failed to create video encoder context");
  if (context->codec_type == AVMEDIA_TYPE_UNKNOWN) context->codec_type = AVMEDIA_TYPE_VIDEO;
  if (context->codec_type != AVMEDIA_TYPE_VIDEO) throw Error("failed to create video encoder context");

  context->width = static_cast<int>(width);
  context->height = static_cast<int>(height);
  context->pix_fmt = av_format_of(input_format_of(name));
  context->time_base = AVRational{1, static_cast<int>(fps)};
  context->framerate = AVRational{static_cast<int>(fps), 1};
  context->bit_rate = static_cast<std::int64_t>(bitrate_kbps) * 1000;
  context->gop_size = static_cast<int>(2 * fps);
  context->max_b_frames = 0;
  if (!is_hardware_encoder(name)) context->thread_count = static_cast<int>(x264_thread_count(width, height));

  AVDictionary* raw = nullptr;
  for (const auto& option : private_options_of(name)) av_dict_set(&raw, option.name, option.value, 0);
  if (first == FirstPicture::Sharp && !is_hardware_encoder(name)) {
    // A zone of frame 0 alone: its bit rate multiplied, the rest of the stream as it was.
    av_dict_set(&raw, "x264-params", fmt::format("zones=0,0,b={}", kSharpFirstPictureBudget).c_str(), 0);
  }
  // Open may replace the dictionary with the entries it did not consume; free whatever is left.
  const int rc = avcodec_open2(context.get(), codec, &raw);
  std::unique_ptr<AVDictionary, DictDeleter> left(raw);
  if (rc < 0) {
    throw Error(fmt::format("open_with {}", name), std::make_exception_ptr(Error(ffmpeg_error_text(rc))));
  }
  return context;
}

struct H264Encoder::Core {
  std::string backend;
  CodecContextPtr context;
  std::int64_t next_pts = 0;
  // NV12 only: planar 4:2:0 goes through bgra_to_i420.
  detail::SwsPtr converter;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  InputPixelFormat input_format = InputPixelFormat::Yuv420p;
  bool force_keyframe = false;
  // The caller's pixels copied in (NV12 only), and the picture the encoder is given; kept
  // across calls.
  detail::FramePtr staging;
  detail::FramePtr input;
};

H264Encoder::H264Encoder(std::unique_ptr<Core> core) noexcept : core_(std::move(core)) {}
H264Encoder::H264Encoder(H264Encoder&&) noexcept = default;
H264Encoder& H264Encoder::operator=(H264Encoder&&) noexcept = default;
H264Encoder::~H264Encoder() = default;

const std::string& H264Encoder::backend() const noexcept { return core_->backend; }
std::uint32_t H264Encoder::width() const noexcept { return core_->width; }
std::uint32_t H264Encoder::height() const noexcept { return core_->height; }
InputPixelFormat H264Encoder::input_format() const noexcept { return core_->input_format; }
std::int64_t H264Encoder::next_pts() const noexcept { return core_->next_pts; }
void H264Encoder::set_force_keyframe(bool value) noexcept { core_->force_keyframe = value; }
bool H264Encoder::force_keyframe() const noexcept { return core_->force_keyframe; }

H264Encoder open_h264_encoder(std::uint32_t width, std::uint32_t height, std::uint32_t fps,
                              std::uint32_t bitrate_kbps, FirstPicture first) {
  const std::uint32_t even_w = width & ~1u;
  const std::uint32_t even_h = height & ~1u;
  const std::uint32_t s16_w = width & ~15u;
  const std::uint32_t s16_h = height & ~15u;

  std::exception_ptr last_error;
  for (const std::string_view name : candidates_to_try()) {
    CodecContextPtr context;
    std::uint32_t opened_w = even_w;
    std::uint32_t opened_h = even_h;
    try {
      if (width < kMinEncoderDimension || height < kMinEncoderDimension) {
        throw Error(fmt::format("encoder dims too small: {}x{} ({})", even_w, even_h, name));
      }
      try {
        context = build_encoder_context(name, even_w, even_h, fps, bitrate_kbps, first);
      } catch (const std::exception&) {
        if (s16_w == even_w && s16_h == even_h) throw;
        BV_LOG_WARN(kLogTarget,
                    fmt::format("open at even dims {}x{} failed; retrying /16 {}x{}", even_w, even_h, s16_w, s16_h),
                    log::field("backend", name));
        opened_w = s16_w;
        opened_h = s16_h;
        context = build_encoder_context(name, s16_w, s16_h, fps, bitrate_kbps, first);
      }
    } catch (const std::exception& e) {
      BV_LOG_WARN(kLogTarget, "encoder init failed, trying next", log::field("backend", name),
                  log::error_field("error", e));
      last_error = std::current_exception();
      continue;
    }

    BV_LOG_INFO(kLogTarget, "encoder opened", log::field("backend", name), log::field("w", opened_w),
                log::field("h", opened_h));
    auto core = std::make_unique<H264Encoder::Core>();
    core->backend = std::string(name);
    core->input_format = input_format_of(name);
    core->width = opened_w;
    core->height = opened_h;
    // Planar 4:2:0 never goes through the scaler (bgra_to_i420), so only NV12 builds one; it is
    // built here so that a conversion this FFmpeg cannot do fails at open.
    if (core->input_format == InputPixelFormat::Nv12) {
      core->converter.reset(sws_getContext(static_cast<int>(opened_w), static_cast<int>(opened_h), AV_PIX_FMT_BGRA,
                                           static_cast<int>(opened_w), static_cast<int>(opened_h),
                                           av_format_of(core->input_format), SWS_BILINEAR, nullptr, nullptr, nullptr));
      if (!core->converter) throw Error("failed to build BGRA->encoder-input sws context");
    }
    // Made now, while the encoder may be opened ahead of the first frame, rather than by it.
    detail::reuse_frame(core->input, av_format_of(core->input_format), opened_w, opened_h);
    core->context = std::move(context);
    return H264Encoder(std::move(core));
  }
  if (last_error) std::rethrow_exception(last_error);
  throw Error("no H.264 encoder available");
}

std::vector<EncodedPacket> encode_bgra(H264Encoder& encoder, std::span<const std::uint8_t> bgra,
                                       std::size_t stride) {
  auto& core = *encoder.core_;
  // Taken first so that the request is spent even when this frame fails: the caller tears the
  // encoder down then, and a new encoder starts with a key frame anyway.
  const bool keyframe = std::exchange(core.force_keyframe, false);
  detail::check_bgra_input(bgra, stride, core.width, core.height);
  detail::reuse_frame(core.input, av_format_of(core.input_format), core.width, core.height);
  AVFrame& input = *core.input;
  if (core.input_format == InputPixelFormat::Yuv420p) {
    // Straight from the caller's pixels into the encoder's planes: no staging copy, and several
    // times faster than the scaler at the same sizes.
    bgra_to_i420(bgra, stride, core.width, core.height, i420_planes_of(input));
  } else {
    detail::reuse_frame(core.staging, AV_PIX_FMT_BGRA, core.width, core.height);
    detail::copy_bgra_into(*core.staging, bgra, stride);
    const int rows = sws_scale(core.converter.get(), core.staging->data, core.staging->linesize, 0,
                               static_cast<int>(core.height), input.data, input.linesize);
    if (rows <= 0) {
      throw Error("convert BGRA to encoder input",
                  std::make_exception_ptr(Error(rows < 0 ? ffmpeg_error_text(rows) : "no rows converted")));
    }
  }
  input.pts = core.next_pts++;
  input.pict_type = keyframe ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
  return send_and_receive(core.context.get(), &input);
}

std::vector<EncodedPacket> flush_encoder(H264Encoder& encoder) { return flush_codec_context(*encoder.core_->context); }

std::vector<EncoderProbeRow> probe_encoder_candidates() {
  std::vector<EncoderProbeRow> rows;
  for (const std::string_view name : kEncoderCandidates) {
    EncoderProbeRow row;
    row.backend = std::string(name);
    row.hardware = is_hardware_encoder(name);
    row.compiled_in = avcodec_find_encoder_by_name(row.backend.c_str()) != nullptr;
    if (!row.compiled_in) {
      row.detail = "not compiled into this ffmpeg build";
    } else {
      try {
        build_encoder_context(name, kProbeWidth, kProbeHeight, kProbeFps, kProbeBitrateKbps);
        row.opened = true;
        row.detail = "opened OK";
      } catch (const std::exception& e) {
        row.detail = describe(e);
      }
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

void settle_encoder_candidates() {
  auto& settled = settled_candidates();
  {
    const std::lock_guard lock(settled.mutex);
    if (settled.running || settled.usable) return;
    settled.running = true;
  }
  std::vector<std::string_view> usable;
  const std::vector<EncoderProbeRow> rows = probe_encoder_candidates();
  for (std::size_t i = 0; i < kEncoderCandidates.size() && i < rows.size(); ++i) {
    // libx264 stays the last resort whatever its trial gave.
    if (rows[i].opened || !is_hardware_encoder(kEncoderCandidates[i])) usable.push_back(kEncoderCandidates[i]);
  }
  {
    const std::lock_guard lock(settled.mutex);
    settled.usable = std::move(usable);
    settled.running = false;
  }
  settled.done.notify_all();
}

}  // namespace brimvale::codec
