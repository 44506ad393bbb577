// The shared-section reader against the test producer: header and sequence rules, the
// limits on frames, and the time limits and stall reports on a scripted clock.

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "brimvale/capture/capture.hpp"
#include "brimvale/base/unique_fd.hpp"
#include "brimvale/capture/idd_layout.hpp"
#include "brimvale/capture/idd_probe.hpp"
#include "brimvale/capture/select.hpp"
#include "brimvale/logging/logging.hpp"
#include "brimvale/platform/clock.hpp"
#include "brimvale/testing/error_text.hpp"
#include "brimvale/testing/idd_producer.hpp"
#include "brimvale/testing/other_account.hpp"

namespace brimvale::capture {
namespace {

using namespace std::chrono_literals;
using brimvale::testing::error_text;
using brimvale::testing::IddProducer;

// A clock that answers the given seconds after its epoch, one per reading, and then keeps
// answering the last one.
class ScriptedClock final : public platform::Clock {
 public:
  explicit ScriptedClock(std::vector<int> seconds) : seconds_(seconds.begin(), seconds.end()) {}
  std::chrono::steady_clock::time_point steady_now() const override {
    std::unique_lock lock(mutex_);
    const int s = seconds_.front();
    if (seconds_.size() > 1) seconds_.pop_front();
    const std::size_t reading = readings_++;
    lock.unlock();
    if (action_ && reading == action_index_) action_();
    return std::chrono::steady_clock::time_point(std::chrono::seconds(s));
  }
  std::chrono::system_clock::time_point system_now() const override { return {}; }

  // Runs `action` on the reader's thread when it takes reading number `index` (from 0),
  // before the reading returns.
  void on_reading(std::size_t index, std::function<void()> action) {
    action_index_ = index;
    action_ = std::move(action);
  }

 private:
  mutable std::mutex mutex_;
  mutable std::deque<int> seconds_;
  mutable std::size_t readings_ = 0;
  std::size_t action_index_ = 0;
  std::function<void()> action_;
};

struct IddFixture {
  explicit IddFixture(const platform::Clock* clock = nullptr, std::size_t bytes = kIddViewBytes)
      : producer(brimvale::testing::unique_idd_names(), bytes) {
    context.idd = producer.names();
    context.clock = clock;
  }
  std::unique_ptr<Capture> open() { return make_capture(context, std::nullopt); }

  IddProducer producer;
  CaptureContext context;
};

std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> bytes(n);
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i * 7);
  return bytes;
}

TEST(IddCapture, DeliversThePublishedFrameWithItsStride) {
  IddFixture f;
  auto capture = f.open();
  capture->start();
  const auto pixels = pattern(3 * 12, 1);  // 2 x 3 pixels, rows of 12 bytes
  f.producer.publish(2, 3, 12, pixels);
  const CapturedFrame frame = capture->next_frame();
  EXPECT_EQ(frame.width, 2u);
  EXPECT_EQ(frame.height, 3u);
  EXPECT_EQ(frame.stride, 12u);
  EXPECT_EQ(frame.data, pixels);
}

TEST(IddCapture, OpenRefusesABadSection) {
  struct Case {
    const char* what;
    std::uint32_t magic;
    std::uint32_t version;
    std::size_t bytes;
    std::string expected;
  };
  const std::string prefix = "IDD section present but open failed; not falling back: ";
  const std::vector<Case> cases = {
      {"wrong magic", 0x12345678, 2, kIddViewBytes,
       prefix + "IDD section magic mismatch: got 0x12345678, expected 0x44494647 — driver and host-agent are out of "
                "sync, rebuild both"},
      {"version 1", kIddMagic, 1, kIddViewBytes,
       prefix + "IDD protocol version mismatch: driver=1, host-agent=2 — bump GFIDD_VERSION on both sides together"},
      {"version 3", kIddMagic, 3, kIddViewBytes,
       prefix + "IDD protocol version mismatch: driver=3, host-agent=2 — bump GFIDD_VERSION on both sides together"},
      {"one byte short", kIddMagic, 2, kIddViewBytes - 1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    IddFixture f(nullptr, c.bytes);
    f.producer.set_magic(c.magic);
    f.producer.set_version(c.version);
    const std::string expected =
        c.expected.empty() ? prefix + "MapViewOfFile failed for " + f.producer.names().section : c.expected;
    EXPECT_EQ(error_text([&] { f.open(); }), expected);
  }
}

TEST(IddCapture, MissingSemaphoreIsAnOpenError) {
  IddFixture f;
  CaptureContext context = f.context;
  context.idd.ready += "-missing";
  EXPECT_EQ(error_text([&] { make_capture(context, std::nullopt); }),
            "IDD section present but open failed; not falling back: OpenEventW(" + context.idd.ready +
                "): No such file or directory");
}

TEST(IddCapture, NotStartedBeforeStartAndAfterStop) {
  IddFixture f;
  auto capture = f.open();
  EXPECT_EQ(error_text([&] { capture->next_frame(); }), "capture not started — call start() first");
  capture->start();
  capture->stop();
  EXPECT_EQ(error_text([&] { capture->next_frame(); }), "capture not started — call start() first");
}

TEST(IddCapture, ASignalWithoutANewSequenceYieldsNoFrame) {
  // A signal that brings no frame leaves the call waiting until a time limit on the scripted
  // clock ends it. Readings: start; the empty signal, then a time-out; the frame; the repeated
  // signal, then a time-out.
  ScriptedClock clock({0, 1, 30, 31, 40, 100});
  IddFixture f(&clock);
  auto capture = f.open();
  capture->start();
  f.producer.signal();  // sequence still 0: nothing published yet
  EXPECT_NE(error_text([&] { capture->next_frame(); }).find("never received a first frame"), std::string::npos);
  const auto first = pattern(16, 1);
  f.producer.publish(2, 2, 8, first);
  EXPECT_EQ(capture->next_frame().data, first);
  f.producer.signal();  // the same sequence again
  EXPECT_NE(error_text([&] { capture->next_frame(); }).find("wedged: no frames for 69s"), std::string::npos);
}

TEST(IddCapture, RefusesBadFramesOnceAndWaitsForANewerOne) {
  struct Case {
    const char* what;
    std::uint32_t format;
    std::uint32_t width;
    std::uint32_t height;
    std::uint32_t stride;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"format 2", 2, 2, 2, 8, "IDD producer emitted unsupported format: 2"},
      {"one byte past the cap", 1, 1, 1, 33'177'601, "IDD frame size 33177601 exceeds buffer cap 33177600"},
      {"stride below width * 4", 1, 4, 2, 15, "IDD producer emitted stride 15 below width 4 * 4"},
      {"zero width", 1, 0, 2, 8, "IDD producer emitted an empty frame: width=0, height=2"},
      {"zero height", 1, 2, 0, 8, "IDD producer emitted an empty frame: width=2, height=0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    IddFixture f;
    auto capture = f.open();
    capture->start();
    f.producer.set_format(c.format);
    f.producer.publish(c.width, c.height, c.stride, {});
    EXPECT_EQ(error_text([&] { capture->next_frame(); }), c.expected);
    // The refused sequence is not offered again, though signalled again.
    f.producer.signal();
    f.producer.set_format(kIddFormatBgra);
    const auto good = pattern(8, 3);
    f.producer.publish(1, 2, 4, good);
    EXPECT_EQ(capture->next_frame().data, good);
  }
}

TEST(IddCapture, AFrameFillingTheWholeCapacityIsAccepted) {
  IddFixture f;
  auto capture = f.open();
  capture->start();
  f.producer.publish(3840, 2160, 3840 * 4, pattern(64, 9));
  const CapturedFrame frame = capture->next_frame();
  EXPECT_EQ(frame.data.size(), kIddPixelCapacityBytes);
  EXPECT_EQ(frame.data[63], pattern(64, 9)[63]);
}

TEST(IddCapture, HeaderChangedWhileRunningFailsTheNextSignalledFrame) {
  IddFixture f;
  auto capture = f.open();
  capture->start();
  f.producer.set_magic(0x1234);
  f.producer.publish(1, 1, 4, {});
  EXPECT_EQ(error_text([&] { capture->next_frame(); }), "IDD header invalidated mid-session (magic=0x1234, version=2)");
}

TEST(IddCapture, GivesUpWithoutAFirstFrameAtThirtySeconds) {
  ScriptedClock clock({0, 29, 30});  // start, then one reading after each empty wait
  IddFixture f(&clock);
  auto capture = f.open();
  capture->start();
  EXPECT_EQ(error_text([&] { capture->next_frame(); }),
            "IDD capture never received a first frame in 30s. EvtIddCxMonitorAssignSwapChain probably never fired — "
            "the OS isn't compositing to our IDD even though CCD says it's primary (DCV / NVIDIA / similar holds the "
            "actual render target). Returning so the upstream loop can reconnect or fall through to WGC.");
}

TEST(IddCapture, GivesUpSixtySecondsAfterTheLastFrame) {
  ScriptedClock clock({0, 1, 60, 61});  // start, the frame, 59 s idle, 60 s idle
  IddFixture f(&clock);
  auto capture = f.open();
  capture->start();
  f.producer.publish(1, 1, 4, pattern(4, 1));
  capture->next_frame();
  EXPECT_EQ(error_text([&] { capture->next_frame(); }),
            "IDD capture wedged: no frames for 60s after the last successful frame. The OS likely stopped composing "
            "to our IDD (another display server reasserted its claim, or topology rolled back). Returning so the "
            "upstream loop can reconnect.");
  // The state stays: the next call waits once more and fails again.
  EXPECT_NE(error_text([&] { capture->next_frame(); }).find("wedged: no frames for 60s"), std::string::npos);
}

TEST(IddCapture, ReportsAStallAndItsEnd) {
  // start, the first frame at 1 s, empty waits at 11 s (stalled: reported) and 20 s (not
  // reported again; the producer publishes then), the next frame at 21 s.
  ScriptedClock clock({0, 1, 11, 20, 21});
  IddFixture f(&clock);
  clock.on_reading(3, [&] { f.producer.publish(1, 1, 4, pattern(4, 2)); });
  log::CaptureLogs logs(log::Filter::parse("brimvale_capture=info,off"));
  auto capture = f.open();
  capture->start();
  f.producer.publish(1, 1, 4, pattern(4, 1));
  capture->next_frame();
  EXPECT_EQ(capture->next_frame().data, pattern(4, 2));
  std::vector<std::string> stall_lines;
  for (const auto& line : logs.lines()) {
    if (line.find("IDD capture still") != std::string::npos || line.find("IDD capture resumed") != std::string::npos) {
      stall_lines.push_back(line.substr(line.find("brimvale_capture")));
    }
  }
  EXPECT_EQ(stall_lines, (std::vector<std::string>{
                             "brimvale_capture::win_idd: IDD capture still stalled stalled_for_secs=10",
                             "brimvale_capture::win_idd: IDD capture resumed delivering frames stalled_for_secs=20",
                         }));
}

// A producer may shrink its section under the reader at any moment: the reader reads through
// the section's descriptor, so a frame past the new end is an error, never a fault that would
// end the process.
TEST(IddCapture, ASectionShrunkUnderTheReaderIsAnErrorNotACrash) {
  struct Case {
    const char* what;
    std::size_t shrink_to;
    std::uint64_t readable;
    std::uint64_t needed;
  };
  const Case cases[] = {
      {"the pixels cut off", kIddHeaderBytes + 100, 100, 64 * 64 * 4},
      {"the header cut short", 40, 40, kIddHeaderBytes},
      {"nothing left", 0, 0, kIddHeaderBytes},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    IddFixture f;
    auto capture = f.open();
    capture->start();
    f.producer.publish(64, 64, 64 * 4, pattern(64 * 64 * 4, 5));
    f.producer.resize(c.shrink_to);
    EXPECT_EQ(error_text([&] { capture->next_frame(); }),
              "IDD section " + f.producer.names().section + " shrank under the reader: " +
                  std::to_string(c.readable) + " of " + std::to_string(c.needed) + " bytes readable" +
                  (c.needed == kIddHeaderBytes ? " (header)" : " (pixels)"));
  }
  // Grown back, the section serves frames again.
  IddFixture f;
  auto capture = f.open();
  capture->start();
  f.producer.resize(0);
  f.producer.resize(kIddViewBytes);
  f.producer.set_magic(kIddMagic);
  f.producer.set_version(kIddVersion);
  f.producer.set_format(kIddFormatBgra);
  f.producer.set_sequence(7);
  f.producer.publish(2, 2, 8, pattern(16, 2));
  EXPECT_EQ(capture->next_frame().data, pattern(16, 2));
}

// A section and semaphore made by a producer of the other account, a forked child running as
// it, kept until the object goes.
class PlantedByOtherAccount {
 public:
  explicit PlantedByOtherAccount(const IddNames& names) {
    int report[2];
    int hold[2];
    if (::pipe2(report, O_CLOEXEC) != 0 || ::pipe2(hold, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(report[0]);
      ::close(hold[1]);
      char made = 'n';
      if (::setgroups(0, nullptr) == 0 && ::setgid(brimvale::testing::kOtherAccountGid) == 0 &&
          ::setuid(brimvale::testing::kOtherAccountUid) == 0) {
        try {
          IddProducer producer(names);
          producer.publish(2, 2, 8, pattern(16, 1));
          made = 'y';
          (void)!::write(report[1], &made, 1);
          char c = 0;
          while (::read(hold[0], &c, 1) < 0 && errno == EINTR) {
          }
        } catch (...) {
        }
      }
      if (made != 'y') (void)!::write(report[1], &made, 1);
      ::_exit(0);
    }
    ::close(report[1]);
    ::close(hold[0]);
    release_ = hold[1];
    char made = 'n';
    while (::read(report[0], &made, 1) < 0 && errno == EINTR) {
    }
    ::close(report[0]);
    made_ = made == 'y';
  }
  ~PlantedByOtherAccount() {
    if (release_ >= 0) ::close(release_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  PlantedByOtherAccount(const PlantedByOtherAccount&) = delete;
  PlantedByOtherAccount& operator=(const PlantedByOtherAccount&) = delete;
  bool made() const { return made_; }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
  bool made_ = false;
};

// Another account can create names in /dev/shm before the driver does: a section or semaphore
// it owns, or one that it may write, is not read from. The reader warns and takes the section
// as absent, so capture goes on through the other back-ends.
TEST(IddCapture, ASectionOrSemaphoreOthersControlCountsAsAbsent) {
  namespace bt = brimvale::testing;
  const auto shm_path = [](const std::string& name) { return "/dev/shm" + name; };
  const auto sem_path = [](const std::string& name) { return "/dev/shm/sem." + name.substr(1); };
  struct Case {
    const char* what;
    bool semaphore;  // else the section
    mode_t mode;
    uid_t owner;
    std::string refusal;  // the WARN line's text after the name
  };
  const uid_t me = ::geteuid();
  const Case cases[] = {
      {"section writable by all", false, 0666, me, " is writable by other accounts (mode 0666)"},
      {"section writable by the group", false, 0620, me, " is writable by other accounts (mode 0620)"},
      {"semaphore writable by all", true, 0666, me, " is writable by other accounts (mode 0666)"},
      {"section of another account", false, 0600, bt::kOtherAccountUid, " belongs to another account (uid 65534)"},
      {"semaphore of another account", true, 0600, bt::kOtherAccountUid, " belongs to another account (uid 65534)"},
  };
  for (const auto& c : cases) {
    if (c.owner != me && !bt::can_act_as_other_account()) continue;
    SCOPED_TRACE(c.what);
    IddFixture f;
    const std::string name = c.semaphore ? f.producer.names().ready : f.producer.names().section;
    const std::string path = c.semaphore ? sem_path(name) : shm_path(name);
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    if (c.owner != me) ASSERT_EQ(::chown(path.c_str(), c.owner, c.owner), 0);
    log::CaptureLogs logs(log::Filter::parse("brimvale_capture=warn,off"));
    EXPECT_EQ(make_idd_capture(f.context), nullptr);
    const std::string line = std::string("WARN brimvale_capture::win_idd: IDD ") +
                             (c.semaphore ? "semaphore " : "shared section ") + name + c.refusal +
                             "; treating the section as absent";
    EXPECT_NE(logs.text().find(line), std::string::npos) << logs.text();
  }

  // A producer of the other account, running, with a valid header and a frame published.
  if (!bt::can_act_as_other_account()) return;
  const IddNames names = brimvale::testing::unique_idd_names();
  PlantedByOtherAccount planted(names);
  ASSERT_TRUE(planted.made());
  CaptureContext context;
  context.idd = names;
  log::CaptureLogs logs(log::Filter::parse("brimvale_capture=warn,off"));
  EXPECT_EQ(make_idd_capture(context), nullptr);
  EXPECT_NE(logs.text().find("IDD shared section " + names.section + " belongs to another account (uid 65534)"),
            std::string::npos)
      << logs.text();
}

// Anything but a plain object at either name (a link, even to a good section; a socket; a
// folder; a FIFO) is not the driver's and is treated like another account's object: a WARN,
// the section absent, and capture goes on through the other back-ends, as it does while no
// producer is there. Nothing is read through a link.
TEST(IddCapture, ALinkOrASocketAtEitherNameCountsAsAbsent) {
  const auto shm_path = [](const std::string& name) { return "/dev/shm" + name; };
  const auto sem_path = [](const std::string& name) { return "/dev/shm/sem." + name.substr(1); };
  // A good section and semaphore elsewhere, for the links to point at.
  IddProducer target(brimvale::testing::unique_idd_names());
  target.publish(64, 32, 64 * 4, std::vector<std::uint8_t>(64 * 4 * 32, 0x40));
  enum class Plant { LinkToGood, DanglingLink, Socket, Folder, Fifo };
  struct Case {
    const char* what;
    bool semaphore;
    Plant plant;
    std::string refusal;
  };
  const Case cases[] = {
      {"section: link to a good section", false, Plant::LinkToGood, " is a symbolic link"},
      {"section: dangling link", false, Plant::DanglingLink, " is a symbolic link"},
      {"section: socket", false, Plant::Socket, " is not a regular file"},
      {"section: folder", false, Plant::Folder, " is not a regular file"},
      {"section: FIFO", false, Plant::Fifo, " is not a regular file"},
      {"semaphore: link to a good semaphore", true, Plant::LinkToGood, " is a symbolic link"},
      {"semaphore: socket", true, Plant::Socket, " is not a regular file"},
      {"semaphore: folder", true, Plant::Folder, " is not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    IddFixture f;
    const std::string name = c.semaphore ? f.producer.names().ready : f.producer.names().section;
    const std::string path = c.semaphore ? sem_path(name) : shm_path(name);
    const std::string good = c.semaphore ? sem_path(target.names().ready) : shm_path(target.names().section);
    ASSERT_EQ(::unlink(path.c_str()), 0);
    switch (c.plant) {
      case Plant::LinkToGood:
        ASSERT_EQ(::symlink(good.c_str(), path.c_str()), 0);
        break;
      case Plant::DanglingLink:
        ASSERT_EQ(::symlink((path + ".nowhere").c_str(), path.c_str()), 0);
        break;
      case Plant::Socket: {
        const UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        ASSERT_LT(path.size(), sizeof address.sun_path);
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        ASSERT_EQ(::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        break;
      }
      case Plant::Folder:
        ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
        break;
      case Plant::Fifo:
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
        break;
    }
    const std::string line = std::string("WARN brimvale_capture::win_idd: IDD ") +
                             (c.semaphore ? "semaphore " : "shared section ") + name + c.refusal +
                             "; treating the section as absent";
    {
      log::CaptureLogs logs(log::Filter::parse("brimvale_capture=warn,off"));
      EXPECT_EQ(make_idd_capture(f.context), nullptr);
      EXPECT_NE(logs.text().find(line), std::string::npos) << logs.text();
    }
    // The back-end selection moves on instead of failing.
    EXPECT_NO_THROW(EXPECT_NE(f.open(), nullptr));
    if (!c.semaphore) {
      log::CaptureLogs logs(log::Filter::parse("brimvale_capture=warn,off"));
      EXPECT_EQ(idd_section_present(f.producer.names()), IddSectionProbe(IddSectionAbsent{}));
      EXPECT_NE(logs.text().find(line), std::string::npos) << logs.text();
    }
    if (c.plant == Plant::Folder) {
      ::rmdir(path.c_str());
    } else {
      ::unlink(path.c_str());
    }
  }
}

TEST(IddCapture, AStallBeforeTheFirstFrameReportsZeroSeconds) {
  ScriptedClock clock({0, 10, 30});
  IddFixture f(&clock);
  log::CaptureLogs logs(log::Filter::parse("brimvale_capture=info,off"));
  auto capture = f.open();
  capture->start();
  EXPECT_NE(error_text([&] { capture->next_frame(); }).find("never received a first frame in 30s"), std::string::npos);
  EXPECT_NE(logs.text().find("IDD capture still stalled stalled_for_secs=0"), std::string::npos);
}

}  // namespace
}  // namespace brimvale::capture
