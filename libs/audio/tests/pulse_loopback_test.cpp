// The loopback stand-in against a real PulseAudio server of its own: null sinks of several
// formats capture a played tone; refused formats, a changed default sink, no default sink and
// no server fail with their texts.

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "brimvale/audio/pulse_loopback.hpp"
#include "brimvale/base/error.hpp"
#include "brimvale/logging/logging.hpp"
#include "brimvale/platform/clock.hpp"
#include "brimvale/testing/temp_dir.hpp"
#include "pulse_server.hpp"
#include "tone.hpp"

namespace brimvale::audio {
namespace {

using namespace std::chrono_literals;
using testing::measure_tone;
using testing::PulseServer;
using testing::TonePlayer;

constexpr float kMinus6Dbfs = 0.5012F;

// Reads until `frames` frames of steady signal are gathered (the first 100 ms are skipped: the
// stream starts with what the sink held before the tone). Bounded by a number of reads.
std::vector<float> capture_frames(AudioSource& source, std::size_t frames) {
  std::vector<float> out;
  std::size_t skip = 4'800 * 2;
  for (int reads = 0; reads < 20'000 && out.size() < frames * 2; ++reads) {
    std::vector<float> got = source.read_samples();
    EXPECT_EQ(got.size() % 2, 0U);
    std::size_t from = std::min(skip, got.size());
    skip -= from;
    out.insert(out.end(), got.begin() + static_cast<std::ptrdiff_t>(from), got.end());
  }
  return out;
}

TEST(PulseLoopback, CapturesATonePlayedIntoTheDefaultSinkAt48kStereo) {
  struct SinkCase {
    const char* format;
    std::uint32_t rate;
    std::uint16_t channels;
  };
  for (const SinkCase& c : {SinkCase{"float32le", 48'000, 2}, SinkCase{"s16le", 44'100, 2}, SinkCase{"s32le", 96'000, 1}}) {
    SCOPED_TRACE(::testing::Message() << c.format << " " << c.rate << " Hz, " << c.channels << " channel(s)");
    PulseServer server;
    server.add_null_sink("speakers", c.format, c.rate, c.channels);
    server.set_default_sink("speakers");
    log::CaptureLogs logs;
    auto source = open_pulse_loopback(SoundServer{server.address()});
    EXPECT_NE(logs.text().find("INFO brimvale_audio::win: wasapi loopback initialised (resampling to 48k stereo) "
                               "channels=" + std::to_string(c.channels) + " src_rate=" + std::to_string(c.rate) +
                               " device_id=\"speakers\""),
              std::string::npos)
        << logs.text();
    TonePlayer tone(server.address(), "speakers", 1'000, kMinus6Dbfs);
    const std::vector<float> got = capture_frames(*source, 24'000);
    ASSERT_GE(got.size(), 24'000U * 2);
    for (unsigned channel : {0U, 1U}) {
      const auto stats = measure_tone(got, 2, channel, 48'000);
      EXPECT_NEAR(stats.frequency_hz, 1'000.0, 5.0) << "channel " << channel;
      EXPECT_NEAR(stats.peak_dbfs, -6.0, 1.0) << "channel " << channel;
    }
  }
}

TEST(PulseLoopback, FailsWithTheStepAndThePulseAudioCause) {
  struct FailCase {
    const char* name;
    bool server;
    std::optional<std::string> sink_format;
    std::string error_prefix;
  };
  const std::vector<FailCase> cases = {
      {"24-bit sink", true, "s24le", "unsupported audio sample format: float=false bits=24"},
      {"big-endian sink", true, "s16be", "unsupported audio sample format: float=false bits=24"},
      {"no sink at all", true, std::nullopt, "GetDefaultAudioEndpoint(eRender): "},
      {"no server", false, std::nullopt, "CoCreateInstance(MMDeviceEnumerator): "},
  };
  for (const FailCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<PulseServer> server;
    std::string address = "unix:/nonexistent/brimvale-no-pulse";
    if (c.server) {
      server.emplace();
      address = server->address();
      if (c.sink_format) server->add_null_sink("speakers", *c.sink_format, 48'000, 2);
    }
    try {
      (void)open_pulse_loopback(SoundServer{address});
      ADD_FAILURE() << "opened";
    } catch (const Error& e) {
      const std::string text = describe(e);
      EXPECT_EQ(text.substr(0, c.error_prefix.size()), c.error_prefix) << text;
      if (c.error_prefix.back() == ' ') EXPECT_GT(text.size(), c.error_prefix.size()) << "the cause is named";
    }
  }
}

// The server sends the stream a fragment at a time and nothing can be read between two: an
// empty read waits for the next one instead of waking every few milliseconds to find nothing.
// A second of audio then takes two reads per fragment (the one that waited returns empty, the
// next takes the data), about 100, where polling every 5 ms took about 300.
TEST(PulseLoopback, AnEmptyReadWaitsForTheServersNextFragment) {
  PulseServer server;
  server.add_null_sink("speakers", "s16le", 44'100, 2);
  server.set_default_sink("speakers");
  auto source = open_pulse_loopback(SoundServer{server.address()});
  TonePlayer tone(server.address(), "speakers", 1'000, kMinus6Dbfs);
  // A fresh null sink lowers its latency over its first moments: the stream runs steadily after.
  (void)capture_frames(*source, 24'000);
  std::size_t values = 0;
  int reads = 0;
  for (; reads < 20'000 && values < 48'000 * 2; ++reads) values += source->read_samples().size();
  ASSERT_GE(values, 48'000U * 2);
  EXPECT_LE(reads, 180) << "reads for one second of audio";
}

TEST(PulseLoopback, ASwitchedDefaultSinkEndsTheSourceAtTheNextCheck) {
  PulseServer server;
  server.add_null_sink("speakers", "float32le", 48'000, 2);
  server.add_null_sink("headphones", "s16le", 44'100, 2);
  server.set_default_sink("speakers");
  auto clock = std::make_shared<platform::ManualClock>();
  log::CaptureLogs logs;
  auto source = open_pulse_loopback(SoundServer{server.address()}, clock);
  (void)source->read_samples();
  server.set_default_sink("headphones");
  clock->advance(999ms);
  EXPECT_NO_THROW((void)source->read_samples());
  clock->advance(1ms);
  try {
    (void)source->read_samples();
    ADD_FAILURE() << "no change reported";
  } catch (const Error& e) {
    EXPECT_EQ(describe(e), "default render endpoint changed");
  }
  EXPECT_NE(logs.text().find("INFO brimvale_audio::win: default render device changed; re-opening loopback "
                             "old=\"speakers\" new=\"headphones\""),
            std::string::npos)
      << logs.text();
  // Re-opening binds the new default.
  auto reopened = open_pulse_loopback(SoundServer{server.address()}, clock);
  EXPECT_NE(logs.text().rfind("device_id=\"headphones\""), std::string::npos) << logs.text();
}

// A session user's own server admits its own account, and others only with the user's cookie:
// the service's agent reaches it with that cookie, read through a descriptor that was checked
// to be the user's file, never a link or anybody else's file put in its place.
TEST(PulseLoopback, AnotherAccountsServerIsReachedWithThatAccountsCookieOnly) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the server as another account";
  constexpr uid_t kUser = 65534;
  PulseServer server(PulseServer::Options{.account = std::pair<uid_t, gid_t>{kUser, kUser}});
  server.add_null_sink("speakers", "s16le", 48'000, 2);
  server.set_default_sink("speakers");
  log::CaptureLogs logs;
  auto source = open_pulse_loopback(SoundServer{server.address(), server.cookie(), kUser});
  EXPECT_NE(logs.text().find("device_id=\"speakers\""), std::string::npos) << logs.text();

  brimvale::testing::TempDir dir("bv-cookies");
  const auto linked = dir.path() / "linked";
  std::filesystem::create_symlink(server.cookie(), linked);
  const auto foreign = dir.path() / "foreign";
  std::filesystem::copy_file(server.cookie(), foreign);  // root's copy
  struct Case {
    const char* what;
    std::filesystem::path cookie;
    std::string error;
  };
  const Case cases[] = {
      {"a link to the cookie", linked, "cookie " + linked.string() + ": Too many levels of symbolic links (os error 40)"},
      {"a file of another account", foreign, "cookie " + foreign.string() + " is not a file of uid 65534"},
  };
  for (const auto& c : cases) {
    try {
      (void)open_pulse_loopback(SoundServer{server.address(), c.cookie, kUser});
      ADD_FAILURE() << c.what << ": opened";
    } catch (const Error& e) {
      EXPECT_EQ(describe(e), "CoCreateInstance(MMDeviceEnumerator): " + c.error) << c.what;
    }
  }
}

// The console user's server is found where the user's programs find it.
TEST(SessionSoundServer, TheUsersSocketAndCookieOfTheSessionsRuntimeFolder) {
  platform::SessionInfo session;
  EXPECT_EQ(session_sound_server(session), std::nullopt) << "nobody logged on";
  const platform::SessionUser ann{.name = "ann", .uid = 4242, .gid = 4242, .home = "/home/ann"};
  EXPECT_EQ(sound_server_of(ann, platform::Environment{{"DISPLAY", ":0"}}), std::nullopt) << "no runtime folder";
  EXPECT_EQ(sound_server_of(ann, platform::Environment{{"XDG_RUNTIME_DIR", "/run/user/4242"}}),
            (SoundServer{"unix:/run/user/4242/pulse/native", "/home/ann/.config/pulse/cookie", 4242}));
}

}  // namespace
}  // namespace brimvale::audio
