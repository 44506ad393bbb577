// The loopback's capture logic over a scripted endpoint: formats, conversion, the resampler and
// its carried position, silent and null packets, the empty read, and the device check under a
// manual clock.

#include <cmath>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "brimvale/audio/loopback.hpp"
#include "brimvale/base/error.hpp"
#include "brimvale/logging/logging.hpp"
#include "brimvale/platform/clock.hpp"

namespace brimvale::audio {
namespace {

using namespace std::chrono_literals;

// One packet as the script gives it: per-channel sample values (converted to the endpoint's
// format), or `frames` frames of silence, flagged or without data.
struct ScriptPacket {
  std::vector<double> values;
  std::uint32_t frames = 0;
  enum class Kind { Data, SilentFlag, NullData } kind = Kind::Data;
};

struct ScriptLog {
  int starts = 0;
  int stops = 0;
  std::vector<std::chrono::milliseconds> idle_waits;
  std::vector<std::uint32_t> released;
};

class ScriptedEndpoint final : public LoopbackEndpoint {
 public:
  ScriptedEndpoint(MixFormat format, std::deque<ScriptPacket> packets, std::shared_ptr<ScriptLog> log,
                   std::string id = "sink-a")
      : format_(format), packets_(std::move(packets)), log_(std::move(log)), id_(std::move(id)) {}

  std::optional<std::string> default_device = "sink-a";

  // Packets that arrived since the last read.
  void feed(std::deque<ScriptPacket> packets) { packets_ = std::move(packets); }

  MixFormat mix_format() const override { return format_; }
  std::string device_id() const override { return id_; }
  void start() override { ++log_->starts; }
  void stop() noexcept override { ++log_->stops; }
  std::uint32_t next_packet_size() override {
    if (packets_.empty()) return 0;
    const ScriptPacket& p = packets_.front();
    return p.kind == ScriptPacket::Kind::Data ? static_cast<std::uint32_t>(p.values.size() / format_.channels) : p.frames;
  }
  Packet get_buffer() override {
    current_ = packets_.front();
    packets_.pop_front();
    Packet packet;
    packet.frames = current_.kind == ScriptPacket::Kind::Data
                        ? static_cast<std::uint32_t>(current_.values.size() / format_.channels)
                        : current_.frames;
    if (current_.kind == ScriptPacket::Kind::NullData) return packet;
    packet.silent = current_.kind == ScriptPacket::Kind::SilentFlag;
    // Silent packets carry junk bytes: the flag, not the data, decides.
    bytes_.assign(static_cast<std::size_t>(packet.frames) * format_.channels * (format_.bits / 8), 0x5A);
    if (!packet.silent) encode();
    packet.data = bytes_.data();
    return packet;
  }
  void release_buffer(std::uint32_t frames) override { log_->released.push_back(frames); }
  std::optional<std::string> current_default_device() noexcept override { return default_device; }
  void idle_wait(std::chrono::milliseconds wait) override { log_->idle_waits.push_back(wait); }

 private:
  void encode() {
    std::uint8_t* p = bytes_.data();
    for (double v : current_.values) {
      if (format_.bits == 32 && (format_.tag == kWaveFormatIeeeFloat || format_.float_subformat)) {
        const auto f = static_cast<float>(v);
        std::memcpy(p, &f, 4);
        p += 4;
      } else if (format_.bits == 16) {
        const auto s = static_cast<std::int16_t>(v);
        std::memcpy(p, &s, 2);
        p += 2;
      } else {
        const auto s = static_cast<std::int32_t>(v);
        std::memcpy(p, &s, 4);
        p += 4;
      }
    }
  }

  MixFormat format_;
  std::deque<ScriptPacket> packets_;
  std::shared_ptr<ScriptLog> log_;
  std::string id_;
  ScriptPacket current_;
  std::vector<std::uint8_t> bytes_;
};

MixFormat float_format(std::uint32_t rate, std::uint16_t channels = 2) {
  return MixFormat{.tag = kWaveFormatIeeeFloat, .bits = 32, .float_subformat = false, .channels = channels, .rate = rate};
}
MixFormat pcm_format(std::uint16_t bits, std::uint16_t channels = 2) {
  return MixFormat{.tag = kWaveFormatPcm, .bits = bits, .float_subformat = false, .channels = channels, .rate = 48'000};
}

ScriptPacket data(std::vector<double> values) { return ScriptPacket{std::move(values), 0, ScriptPacket::Kind::Data}; }
ScriptPacket silent(std::uint32_t frames) { return ScriptPacket{{}, frames, ScriptPacket::Kind::SilentFlag}; }
ScriptPacket null_data(std::uint32_t frames) { return ScriptPacket{{}, frames, ScriptPacket::Kind::NullData}; }

// ---- one table: what one read gives ----

struct ReadCase {
  const char* name;
  MixFormat format;
  std::vector<ScriptPacket> packets;
  std::vector<float> expected;  // the whole output of one read
  std::size_t idle_waits;       // 5 ms waits of that read
};

TEST(LoopbackSource, OneReadTurnsEveryPendingPacketIntoStereo48k) {
  const std::vector<ReadCase> cases = {
      {"48 kHz float stereo passes unchanged",
       float_format(48'000),
       {data({0.25, -0.5, 0.125, 1.0}), data({-1.0, 0.75})},
       {0.25F, -0.5F, 0.125F, 1.0F, -1.0F, 0.75F},
       0},
      {"mono copies left into right", float_format(48'000, 1), {data({0.5, -0.25})}, {0.5F, 0.5F, -0.25F, -0.25F}, 0},
      {"six channels keep only the first two",
       float_format(48'000, 6),
       {data({0.1, 0.2, 9, 9, 9, 9, 0.3, 0.4, 9, 9, 9, 9})},
       {0.1F, 0.2F, 0.3F, 0.4F},
       0},
      {"silent flag gives zeros", float_format(48'000), {silent(3)}, {0, 0, 0, 0, 0, 0}, 0},
      {"null data gives zeros", float_format(48'000), {null_data(2)}, {0, 0, 0, 0}, 0},
      {"16-bit PCM scales by 2^-15", pcm_format(16), {data({-32768, 16384})}, {-1.0F, 0.5F}, 0},
      {"32-bit PCM scales by 2^-31", pcm_format(32), {data({1073741824.0, -2147483648.0})}, {0.5F, -1.0F}, 0},
      {"96 kHz: every second frame, the first after open yields nothing",
       float_format(96'000),
       {data({0.0, 0.0, 0.1, -0.1, 0.2, -0.2, 0.3, -0.3, 0.4, -0.4})},
       {0.0F, 0.0F, 0.2F, -0.2F},
       0},
      {"silent packets are resampled like any other",
       float_format(96'000),
       {silent(3), data({0.5, 0.5})},
       {0, 0, 0, 0},
       0},
      {"nothing pending: empty, after one idle wait", float_format(48'000), {}, {}, 1},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto log = std::make_shared<ScriptLog>();
    LoopbackSource source(
        std::make_unique<ScriptedEndpoint>(c.format, std::deque<ScriptPacket>(c.packets.begin(), c.packets.end()), log));
    EXPECT_EQ(log->starts, 0) << "the stream starts on the first read, not at open";
    const std::vector<float> out = source.read_samples();
    EXPECT_EQ(out, c.expected);
    EXPECT_EQ(log->starts, 1);
    EXPECT_EQ(log->idle_waits.size(), c.idle_waits);
    if (!log->idle_waits.empty()) EXPECT_EQ(log->idle_waits[0], 5ms);
    EXPECT_EQ(log->released.size(), c.packets.size()) << "every packet taken is released";
  }
}

// ---- one table: rates over a second of input, split into packets ----

struct RateCase {
  std::uint32_t rate;
  std::size_t packet_frames;
};

TEST(LoopbackSource, ResamplesOneSecondWithThePositionCarriedAcrossPacketsAndReads) {
  for (const RateCase c : {RateCase{44'100, 441}, RateCase{44'100, 1'000}, RateCase{96'000, 480}, RateCase{48'000, 480},
                           RateCase{22'050, 333}}) {
    SCOPED_TRACE(::testing::Message() << c.rate << " Hz in packets of " << c.packet_frames);
    // A ramp, so that every interpolated value says where it lies: left = t, right = -t, t the
    // input time in seconds.
    std::deque<ScriptPacket> packets;
    for (std::size_t start = 0; start < c.rate; start += c.packet_frames) {
      std::vector<double> values;
      for (std::size_t i = start; i < std::min<std::size_t>(start + c.packet_frames, c.rate); ++i) {
        const double t = static_cast<double>(i) / c.rate;
        values.push_back(t);
        values.push_back(-t);
      }
      packets.push_back(data(std::move(values)));
    }
    const std::size_t packet_count = packets.size();
    auto log = std::make_shared<ScriptLog>();
    auto endpoint = std::make_unique<ScriptedEndpoint>(float_format(c.rate), std::deque<ScriptPacket>{}, log);
    ScriptedEndpoint* script = endpoint.get();
    LoopbackSource source(std::move(endpoint));
    // Packets arrive between reads: two per read, so the position also crosses reads.
    std::vector<float> out;
    std::deque<ScriptPacket> left = std::move(packets);
    while (!left.empty()) {
      std::deque<ScriptPacket> batch;
      for (int i = 0; i < 2 && !left.empty(); ++i) {
        batch.push_back(std::move(left.front()));
        left.pop_front();
      }
      script->feed(std::move(batch));
      const std::vector<float> got = source.read_samples();
      out.insert(out.end(), got.begin(), got.end());
    }
    EXPECT_EQ(log->released.size(), packet_count);
    ASSERT_EQ(out.size() % 2, 0U);
    const std::size_t frames = out.size() / 2;
    // Output frame k lies at input position k x rate / 48,000 from the first input frame, up to
    // the last input frame: about 48,000 frames for one second whatever the rate.
    const double last_position = static_cast<double>(c.rate - 1);
    const auto expected_frames = static_cast<std::size_t>(std::ceil(last_position * 48'000.0 / c.rate));
    EXPECT_NEAR(static_cast<double>(frames), static_cast<double>(expected_frames), 1.0);
    EXPECT_NEAR(static_cast<double>(frames), 48'000.0, 2.0);
    for (std::size_t k = 0; k < frames; k += 997) {
      const double t = static_cast<double>(k) / 48'000.0;
      ASSERT_NEAR(out[2 * k], t, 1e-5) << "frame " << k;
      ASSERT_NEAR(out[2 * k + 1], -t, 1e-5) << "frame " << k;
    }
  }
}

// ---- one table: formats that open or fail ----

TEST(LoopbackSource, RefusesFormatsItCannotConvert) {
  struct FormatCase {
    MixFormat format;
    std::optional<SampleFormat> accepted;
    std::string error;
  };
  MixFormat extensible_float{.tag = kWaveFormatExtensible, .bits = 32, .float_subformat = true, .channels = 2, .rate = 48'000};
  MixFormat extensible_int16 = extensible_float;
  extensible_int16.float_subformat = false;
  extensible_int16.bits = 16;
  MixFormat extensible_int24 = extensible_int16;
  extensible_int24.bits = 24;
  MixFormat float64 = float_format(48'000);
  float64.bits = 64;
  MixFormat tag2 = pcm_format(16);
  tag2.tag = 0x0002;
  const std::vector<FormatCase> cases = {
      {float_format(48'000), SampleFormat::F32, ""},
      {extensible_float, SampleFormat::F32, ""},
      {extensible_int16, SampleFormat::I16, ""},
      {pcm_format(16), SampleFormat::I16, ""},
      {pcm_format(32), SampleFormat::I32, ""},
      {pcm_format(24), std::nullopt, "unsupported audio sample format: float=false bits=24"},
      {extensible_int24, std::nullopt, "unsupported audio sample format: float=false bits=24"},
      {float64, std::nullopt, "unsupported audio sample format: float=true bits=64"},
      {tag2, std::nullopt, "unsupported audio format tag 0x2"},
      {mix_format_of_pulse("aLaw", 2, 8'000), std::nullopt, "unsupported audio format tag 0x6"},
      {mix_format_of_pulse("uLaw", 2, 8'000), std::nullopt, "unsupported audio format tag 0x7"},
      {mix_format_of_pulse("u8", 2, 8'000), std::nullopt, "unsupported audio sample format: float=false bits=8"},
      {mix_format_of_pulse("s24le", 2, 48'000), std::nullopt, "unsupported audio sample format: float=false bits=24"},
      {mix_format_of_pulse("s24-32le", 2, 48'000), std::nullopt, "unsupported audio sample format: float=false bits=24"},
      {mix_format_of_pulse("float32be", 2, 48'000), std::nullopt, "unsupported audio sample format: float=false bits=24"},
      {mix_format_of_pulse("float32le", 2, 48'000), SampleFormat::F32, ""},
      {mix_format_of_pulse("s32le", 1, 96'000), SampleFormat::I32, ""},
  };
  for (const FormatCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << "tag " << c.format.tag << " bits " << c.format.bits);
    if (c.accepted) {
      EXPECT_EQ(classify_mix_format(c.format), *c.accepted);
      continue;
    }
    try {
      LoopbackSource source(std::make_unique<ScriptedEndpoint>(c.format, std::deque<ScriptPacket>{},
                                                               std::make_shared<ScriptLog>()));
      ADD_FAILURE() << "opened";
    } catch (const Error& e) {
      EXPECT_EQ(describe(e), c.error);
    }
  }
}

// ---- the device check ----

TEST(LoopbackSource, ReportsADefaultDeviceChangeOnceASecondHasPassed) {
  log::CaptureLogs logs;
  auto clock = std::make_shared<platform::ManualClock>();
  auto log = std::make_shared<ScriptLog>();
  auto endpoint = std::make_unique<ScriptedEndpoint>(float_format(48'000), std::deque<ScriptPacket>{}, log);
  ScriptedEndpoint* script = endpoint.get();
  LoopbackSource source(std::move(endpoint), clock);
  EXPECT_NE(logs.text().find("INFO brimvale_audio::win: wasapi loopback initialised (resampling to 48k stereo) "
                             "channels=2 src_rate=48000 device_id=\"sink-a\""),
            std::string::npos)
      << logs.text();

  script->default_device = "sink-b";
  clock->advance(999ms);
  EXPECT_NO_THROW(source.read_samples()) << "not a whole second yet";
  clock->advance(1ms);
  try {
    source.read_samples();
    ADD_FAILURE() << "no device change reported";
  } catch (const Error& e) {
    EXPECT_EQ(describe(e), "default render endpoint changed");
  }
  EXPECT_NE(logs.text().find("INFO brimvale_audio::win: default render device changed; re-opening loopback "
                             "old=\"sink-a\" new=\"sink-b\""),
            std::string::npos)
      << logs.text();
}

TEST(LoopbackSource, DeviceCheckIgnoresUnreadableIdsAndTheSameDevice) {
  struct CheckCase {
    const char* name;
    std::string own_id;
    std::optional<std::string> current;
    std::chrono::milliseconds step;
  };
  for (const CheckCase& c : {CheckCase{"own id unreadable", "", "sink-b", 5'000ms},
                             CheckCase{"current id unreadable", "sink-a", std::nullopt, 5'000ms},
                             CheckCase{"same device", "sink-a", "sink-a", 5'000ms}}) {
    SCOPED_TRACE(c.name);
    auto clock = std::make_shared<platform::ManualClock>();
    auto endpoint = std::make_unique<ScriptedEndpoint>(float_format(48'000), std::deque<ScriptPacket>{},
                                                       std::make_shared<ScriptLog>(), c.own_id);
    endpoint->default_device = c.current;
    LoopbackSource source(std::move(endpoint), clock);
    clock->advance(c.step);
    EXPECT_NO_THROW(source.read_samples());
  }
}

TEST(LoopbackSource, StopsTheStreamOnlyWhenItWasStarted) {
  for (const bool read : {false, true}) {
    auto log = std::make_shared<ScriptLog>();
    {
      LoopbackSource source(std::make_unique<ScriptedEndpoint>(float_format(48'000), std::deque<ScriptPacket>{}, log));
      if (read) (void)source.read_samples();
    }
    EXPECT_EQ(log->stops, read ? 1 : 0);
  }
}

}  // namespace
}  // namespace brimvale::audio
