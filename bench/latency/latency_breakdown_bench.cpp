// Screen-to-viewer latency at 1920x1080, 30 pictures a second, broken into its stages:
//   capture  - the test pattern's frame on the X server's screen -> the capture back-end hands
//              the picture to the encode thread (damage wait, XShmGetImage, copy, frame queue);
//   convert  - BGRA -> planar 4:2:0, the encoder's own conversion;
//   encode   - libx264 through FFmpeg: the frame sent, its packet taken out;
//   send     - the packet written as an agent binary frame on the agent pipe -> the relay session
//              (agent reader, video fan-out, relay writer, sealing) -> QUIC to the brokering
//              relay on loopback -> the viewer has opened the frame;
//   receive  - the viewer decodes the picture (and reads the frame's stamp back from it).
// Every stage runs the real code: a private Xvfb painted by the moving pattern, the capture
// back-end the agent's broker selector picks, the codec library, the service's relay session,
// the brokering relay and a pairing viewer, all in this process on loopback.
//
// Two encoders take turns in blocks of a few seconds, so that the machine's load weighs on both
// alike: "ours" is libx264 as the codec library opens it (build_encoder_context), the anchor is
// libx264 with the same settings but FFmpeg's default thread count, as the library opened it
// before. Every frame of either is carried and decoded the same way.
//
// Usage: latency_breakdown_bench [seconds per encoder, default 20] [block seconds, default 2]

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "brimvale/base/endian.hpp"
#include "brimvale/base/error.hpp"
#include "brimvale/base/unique_fd.hpp"
#include "brimvale/capture/select.hpp"
#include "brimvale/codec/bgra_to_i420.hpp"
#include "brimvale/codec/h264_encoder.hpp"
#include "brimvale/host_engine/viewer_frames.hpp"
#include "brimvale/ipc/pipe_io.hpp"
#include "brimvale/proto/agent_event.hpp"
#include "brimvale/runtime/blocking_pool.hpp"
#include "brimvale/runtime/spawn.hpp"
#include "brimvale/runtime/watch.hpp"
#include "brimvale/testing/brokering_relay.hpp"
#include "brimvale/testing/e2e/test_pattern.hpp"
#include "brimvale/testing/e2e/video_sink.hpp"
#include "brimvale/testing/relay.hpp"
#include "brimvale/testing/xvfb.hpp"
#include "brimvale/transport/direct_path_probe.hpp"
#include "win/pipe/agent_pipe.hpp"
#include "win/session/relay_session.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/dict.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
}

namespace {

namespace asio = boost::asio;
namespace bv = brimvale;
namespace codec = brimvale::codec;
namespace e2e = brimvale::testing::e2e;
namespace session = brimvale::host_service::win::session;
namespace pipe = brimvale::host_service::win::pipe;
using asio::awaitable;
using Clock = std::chrono::steady_clock;

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kFps = 30;
constexpr std::uint32_t kBitrateKbps = 5000;  // the capture loop's high quality
// Frames left out of the figures after each change of encoder: the key frame and the first
// pictures of a fresh encoder are not the steady state.
constexpr int kWarmupFrames = 3;
constexpr std::string_view kBenchPassword = "latencypw4";

enum Side { kOurs = 0, kAnchor = 1 };
constexpr const char* kSideNames[] = {"ours", "anchor"};

struct FrameTimes {
  Side side = kOurs;
  bool counted = false;  // a steady-state frame whose pattern stamp was read at capture
  std::uint32_t stamp = 0;
  Clock::time_point shown, captured, converted, encoded, received, decoded;
  bool picture = false;        // the viewer decoded a picture for it
  bool stamp_matches = false;  // and read the same stamp back
};

struct Shared {
  std::mutex mutex;
  std::map<std::uint64_t, FrameTimes> frames;  // by pts (the frame's sequence number)
  std::atomic<bool> encoding_done{false};
  std::atomic<std::uint64_t> frames_sent{0};
  std::string encode_error;
};

struct AvFrameDeleter {
  void operator()(AVFrame* f) const noexcept { av_frame_free(&f); }
};
struct AvPacketDeleter {
  void operator()(AVPacket* p) const noexcept { av_packet_free(&p); }
};

// The encoder as the library opened it before: the same settings, FFmpeg's default thread count.
codec::CodecContextPtr open_as_before() {
  const AVCodec* found = avcodec_find_encoder_by_name("libx264");
  if (found == nullptr) throw bv::Error("libx264 not in this FFmpeg");
  codec::CodecContextPtr context(avcodec_alloc_context3(found));
  context->width = kWidth;
  context->height = kHeight;
  context->pix_fmt = AV_PIX_FMT_YUV420P;
  context->time_base = AVRational{1, kFps};
  context->framerate = AVRational{kFps, 1};
  context->bit_rate = std::int64_t{kBitrateKbps} * 1000;
  context->gop_size = 2 * kFps;
  context->max_b_frames = 0;
  AVDictionary* options = nullptr;
  av_dict_set(&options, "preset", "ultrafast", 0);
  av_dict_set(&options, "tune", "zerolatency", 0);
  const int rc = avcodec_open2(context.get(), found, &options);
  av_dict_free(&options);
  if (rc < 0) throw bv::Error("open libx264 as before");
  return context;
}

codec::CodecContextPtr open_side(Side side) {
  return side == kOurs ? codec::build_encoder_context("libx264", kWidth, kHeight, kFps, kBitrateKbps)
                       : open_as_before();
}

// The pattern's stamp read straight from the captured BGRA, as read_stamp reads it from RGB.
std::optional<std::uint32_t> stamp_of(const bv::capture::CapturedFrame& frame) {
  const int w = static_cast<int>(frame.width);
  const int h = static_cast<int>(frame.height);
  if (w < e2e::kStampCells || h < 8) return std::nullopt;
  const int y = std::max(1, h / 8) / 2;
  std::uint32_t bits = 0;
  for (int cell = 0; cell < e2e::kStampCells; ++cell) {
    const int x = (cell * w / e2e::kStampCells + (cell + 1) * w / e2e::kStampCells) / 2;
    const std::uint8_t* p =
        frame.data.data() + static_cast<std::size_t>(y) * frame.stride + static_cast<std::size_t>(x) * 4;
    const int luma = (p[0] + p[1] + p[2]) / 3;
    if (luma > 80 && luma < 176) return std::nullopt;
    bits = (bits << 1) | (luma >= 176 ? 1u : 0u);
  }
  const std::uint32_t n = bits >> 8;
  if ((bits & 0xFF) != (~n & 0xFF)) return std::nullopt;
  return n;
}

// Writes the whole buffer on a blocking socket.
void write_all(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw bv::Error(fmt::format("agent pipe write: errno {}", errno));
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

// As the agent's outbound writer sends a packet: length word with the binary flag, pts, key
// byte, data.
void send_agent_frame(int fd, std::uint64_t pts, const AVPacket& packet) {
  std::vector<std::uint8_t> frame(4 + bv::proto::kAgentFrameHeaderBytes + static_cast<std::size_t>(packet.size));
  bv::store_be32(std::span<std::uint8_t>(frame.data(), 4),
                 static_cast<std::uint32_t>(frame.size() - 4) | bv::proto::kAgentBinaryFrameFlag);
  bv::store_be64(std::span<std::uint8_t>(frame.data() + 4, 8), pts);
  frame[12] = (packet.flags & AV_PKT_FLAG_KEY) != 0 ? 1 : 0;
  std::copy(packet.data, packet.data + packet.size, frame.begin() + 13);
  write_all(fd, frame.data(), frame.size());
}

// The agent's encode thread: capture, convert, encode, send; the two encoders in turns.
void encode_thread(const std::string& display, const e2e::PatternPainter& painter, int agent_fd, int frames_per_side,
                   int block_frames, Shared& shared) {
  try {
    bv::capture::CaptureContext context;
    context.display = display;
    auto backend = bv::capture::make_capture_broker(context, std::nullopt);
    backend->start();
    std::unique_ptr<AVFrame, AvFrameDeleter> input(av_frame_alloc());
    input->format = AV_PIX_FMT_YUV420P;
    input->width = kWidth;
    input->height = kHeight;
    if (av_frame_get_buffer(input.get(), 32) < 0) throw bv::Error("av_frame_get_buffer");
    std::unique_ptr<AVPacket, AvPacketDeleter> packet(av_packet_alloc());
    std::uint64_t pts = 0;
    std::uint32_t last_stamp = ~0u;
    int done[2] = {0, 0};
    for (int block = 0; done[kOurs] < frames_per_side || done[kAnchor] < frames_per_side; ++block) {
      const Side side = block % 2 == 0 ? kAnchor : kOurs;
      if (done[side] >= frames_per_side) continue;
      codec::CodecContextPtr encoder = open_side(side);
      std::int64_t encoder_pts = 0;
      for (int in_block = 0; in_block < block_frames && done[side] < frames_per_side;) {
        bv::capture::CapturedFrame frame;
        try {
          frame = backend->next_frame();
        } catch (const std::exception& e) {
          if (bv::capture::capture_is_dead(e)) throw;
          continue;  // nothing drawn in the window
        }
        FrameTimes times;
        times.side = side;
        times.captured = Clock::now();
        const auto stamp = stamp_of(frame);
        const auto shown = stamp ? painter.shown_at(*stamp) : std::nullopt;
        times.counted = shown && *stamp != last_stamp && in_block >= kWarmupFrames;
        if (stamp) last_stamp = *stamp;
        if (shown) times.shown = *shown;
        times.stamp = stamp.value_or(0);

        if (av_frame_make_writable(input.get()) < 0) throw bv::Error("av_frame_make_writable");
        const auto plane = [&](int i, int rows) {
          return std::span<std::uint8_t>(input->data[i], static_cast<std::size_t>(input->linesize[i]) * rows);
        };
        codec::bgra_to_i420(frame.data, frame.stride, kWidth, kHeight,
                            codec::I420Planes{plane(0, kHeight), static_cast<std::size_t>(input->linesize[0]),
                                              plane(1, kHeight / 2), static_cast<std::size_t>(input->linesize[1]),
                                              plane(2, kHeight / 2), static_cast<std::size_t>(input->linesize[2])});
        times.converted = Clock::now();
        input->pts = encoder_pts++;
        if (avcodec_send_frame(encoder.get(), input.get()) < 0) throw bv::Error("avcodec_send_frame");
        std::vector<std::unique_ptr<AVPacket, AvPacketDeleter>> out;
        while (avcodec_receive_packet(encoder.get(), packet.get()) >= 0) {
          out.emplace_back(av_packet_clone(packet.get()));
          av_packet_unref(packet.get());
        }
        times.encoded = Clock::now();
        for (const auto& p : out) {
          {
            const std::lock_guard lock(shared.mutex);
            shared.frames[pts] = times;
          }
          send_agent_frame(agent_fd, pts, *p);
          ++pts;
          shared.frames_sent = pts;
          times.counted = false;  // a second packet of one picture is not a picture of its own
        }
        ++in_block;
        ++done[side];
      }
    }
  } catch (const std::exception& e) {
    shared.encode_error = bv::describe(e);
  }
  shared.encoding_done = true;
}

// The viewer's decoder, on a thread of its own so that decoding never holds up the transport.
class Decoder {
 public:
  explicit Decoder(Shared& shared) : shared_(shared), thread_([this] { run(); }) {}
  ~Decoder() {
    {
      const std::lock_guard lock(mutex_);
      ended_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  void push(bv::testing::ViewerFrame frame, Clock::time_point received) {
    {
      const std::lock_guard lock(mutex_);
      queue_.emplace_back(std::move(frame), received);
    }
    wake_.notify_all();
  }

 private:
  void run() {
    e2e::VideoSink sink(std::nullopt);
    for (;;) {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return ended_ || !queue_.empty(); });
      if (queue_.empty()) return;
      auto [frame, received] = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      std::optional<e2e::RgbPicture> picture;
      try {
        picture = sink.push(frame.payload, frame.pts_us, (frame.flags & bv::host_engine::kVideoFlagKeyframe) != 0);
      } catch (const std::exception&) {
      }
      const auto decoded = Clock::now();
      const std::lock_guard shared_lock(shared_.mutex);
      auto found = shared_.frames.find(frame.pts_us);
      if (found == shared_.frames.end()) continue;
      found->second.received = received;
      found->second.decoded = decoded;
      found->second.picture = picture.has_value();
      found->second.stamp_matches = picture && e2e::read_stamp(*picture) == found->second.stamp;
    }
  }

  Shared& shared_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::pair<bv::testing::ViewerFrame, Clock::time_point>> queue_;
  bool ended_ = false;
  std::thread thread_;
};

// Reads what the session asks of the agent (settings, keyframe requests), so that its writes
// never block; ends when the session closes its end.
void drain_agent(int fd) {
  std::vector<std::uint8_t> buffer(64 * 1024);
  while (::recv(fd, buffer.data(), buffer.size(), 0) > 0) {
  }
}

bv::ipc::SharedPipe service_pipe_end(const asio::any_io_executor& ex, int fd) {
  return bv::ipc::make_shared_pipe(ex, bv::platform::PipeHandle(fd), bv::platform::PeerCredentials{});
}

// Ends the viewer's reading a moment after the last frame was sent, whatever came.
awaitable<void> close_when_sent(Shared& shared, bv::testing::PairingViewer& viewer) {
  asio::steady_timer poll(co_await asio::this_coro::executor);
  while (!shared.encoding_done) {
    poll.expires_after(std::chrono::milliseconds(50));
    co_await poll.async_wait(asio::use_awaitable);
  }
  poll.expires_after(std::chrono::seconds(2));
  co_await poll.async_wait(asio::use_awaitable);
  viewer.link.conn.close(0, "viewer done");
}

awaitable<void> run_bench(const std::string& display, const e2e::PatternPainter& painter, int frames_per_side,
                          int block_frames, Shared& shared) {
  auto ex = co_await asio::this_coro::executor;
  bv::testing::BrokeringRelay relay(ex);
  auto hub = session::new_code_session_hub();
  auto [shutdown_tx, shutdown_rx] = bv::runtime::watch_channel(false);
  auto [status_tx, status_rx] = bv::runtime::watch_channel(session::HostStatus{});
  auto [agent_tx, agent_rx] = pipe::make_agent_channel();
  bv::runtime::BlockingPool pool(2);

  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) throw bv::Error("socketpair failed");
  auto service_end = service_pipe_end(ex, ends[0]);
  const bv::UniqueFd agent_end(ends[1]);
  session::RelaySessionArgs args{.relay_addr = relay.address(),
                                 .relay_tls_fingerprint = relay.fingerprint_hex(),
                                 .password = std::string(kBenchPassword),
                                 .agent = pipe::AgentConnection{std::move(service_end.reader),
                                                                std::move(service_end.writer), 1}};
  session::RelaySessionEnv env{.agent_channel = &agent_rx,
                               .shutdown = shutdown_rx,
                               .host_status = status_tx,
                               .code_events = hub.code_events,
                               .code_state = hub.code_state,
                               .host_fingerprint = std::string(64, 'f'),
                               .interfaces = [] { return std::vector<asio::ip::address>{}; },
                               .blocking_pool = &pool,
                               .spawn_input_dispatcher = [](const asio::any_io_executor&) {
                                 return session::make_input_dispatcher_channel().first;
                               }};
  auto running = bv::runtime::spawn(ex, session::run_relay_session(std::move(args), std::move(env)));
  std::thread drain(drain_agent, agent_end.get());
  (void)co_await relay.next_registration();
  auto viewer = co_await bv::testing::PairingViewer::join(relay, "123456789", std::string(kBenchPassword));
  // The viewer never answers the direct-path probe: the session stays on the relay. Its window is
  // let pass first so that its dial attempts do not weigh on the figures.
  asio::steady_timer timer(ex, bv::transport::kProbeWindow + std::chrono::seconds(1));
  co_await timer.async_wait(asio::use_awaitable);

  std::thread encoder(encode_thread, display, std::cref(painter), agent_end.get(), frames_per_side, block_frames,
                      std::ref(shared));
  {
    Decoder decoder(shared);
    auto closer = bv::runtime::spawn(ex, close_when_sent(shared, viewer));
    try {
      for (;;) {
        auto frame = co_await viewer.read_frame();
        const auto received = Clock::now();
        if ((frame.flags & ~bv::host_engine::kVideoFlagKeyframe) != 0 || frame.length == 0) continue;
        const bool last = shared.encoding_done && frame.pts_us + 1 >= shared.frames_sent;
        decoder.push(std::move(frame), received);
        if (last) break;
      }
    } catch (const std::exception&) {
    }
    co_await closer.join();
  }
  encoder.join();
  shutdown_tx.send(true);
  (void)co_await running.join();
  ::shutdown(agent_end.get(), SHUT_RDWR);
  drain.join();
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Figures {
  double p50 = 0, p99 = 0, max = 0;
};

Figures figures_of(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  auto at = [&](double q) { return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5)]; };
  return {at(0.50), at(0.99), v.back()};
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 20;
  const int block_seconds = argc > 2 ? std::atoi(argv[2]) : 2;
  if (seconds < 1 || block_seconds < 1) {
    std::fprintf(stderr, "usage: latency_breakdown_bench [seconds per encoder] [block seconds]\n");
    return 2;
  }
  av_log_set_level(AV_LOG_QUIET);
  Shared shared;
  try {
    bv::testing::Xvfb xvfb(kWidth, kHeight);
    e2e::PatternPainter painter(xvfb.name(), kFps);
    bv::testing::run_async(
        [&]() -> awaitable<void> {
          co_await run_bench(xvfb.name(), painter, seconds * kFps, block_seconds * kFps, shared);
        },
        3, std::chrono::seconds(120 + 4 * seconds));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "latency_breakdown_bench: %s\n", bv::describe(e).c_str());
    return 1;
  }
  if (!shared.encode_error.empty()) {
    std::fprintf(stderr, "latency_breakdown_bench: encode thread: %s\n", shared.encode_error.c_str());
    return 1;
  }

  struct Stages {
    std::vector<double> capture, convert, encode, send, receive, total;
    std::size_t counted = 0, lost = 0, wrong = 0;
  } stages[2];
  for (const auto& [pts, f] : shared.frames) {
    if (!f.counted) continue;
    Stages& s = stages[f.side];
    ++s.counted;
    if (!f.picture) {
      ++s.lost;
      continue;
    }
    if (!f.stamp_matches) ++s.wrong;
    s.capture.push_back(ms(f.captured - f.shown));
    s.convert.push_back(ms(f.converted - f.captured));
    s.encode.push_back(ms(f.encoded - f.converted));
    s.send.push_back(ms(f.received - f.encoded));
    s.receive.push_back(ms(f.decoded - f.received));
    s.total.push_back(ms(f.decoded - f.shown));
  }

  fmt::print("1920x1080 private Xvfb, pattern at {} fps, {} s per encoder in blocks of {} s, libx264 {} kbit/s\n",
             kFps, seconds, block_seconds, kBitrateKbps);
  fmt::print("ours:   libx264 as the codec library opens it now\n");
  fmt::print("anchor: libx264 with FFmpeg's default thread count (as opened before), same run\n\n");
  fmt::print("{:<12} {:>27}   {:>27}\n", "stage (ms)", "ours  p50 / p99 / max", "anchor  p50 / p99 / max");
  const auto row = [&](const char* name, std::vector<double> Stages::*member) {
    const Figures o = figures_of(stages[kOurs].*member);
    const Figures a = figures_of(stages[kAnchor].*member);
    fmt::print("{:<12} {:>8.1f} {:>8.1f} {:>8.1f}     {:>8.1f} {:>8.1f} {:>8.1f}\n", name, o.p50, o.p99, o.max, a.p50,
               a.p99, a.max);
  };
  row("capture", &Stages::capture);
  row("convert", &Stages::convert);
  row("encode", &Stages::encode);
  row("send", &Stages::send);
  row("receive", &Stages::receive);
  row("end to end", &Stages::total);
  for (const Side side : {kOurs, kAnchor}) {
    fmt::print("{}: {} pictures measured, {} not decoded, {} with a wrong stamp read back\n", kSideNames[side],
               stages[side].counted, stages[side].lost, stages[side].wrong);
  }
  fmt::print("aim for ours: end to end p99 at most 30 ms on an otherwise idle machine\n");
  return 0;
}
