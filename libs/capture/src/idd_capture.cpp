#include "idd_capture.hpp"

#include <fcntl.h>
#include <semaphore.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "brimvale/base/error.hpp"
#include "brimvale/base/unique_fd.hpp"
#include "brimvale/capture/idd_layout.hpp"
#include "brimvale/logging/logging.hpp"
#include "brimvale/platform/clock.hpp"

namespace brimvale::capture {
namespace {

constexpr std::string_view kIddTarget = "brimvale_capture::win_idd";

const platform::Clock& idd_clock(const CaptureContext& context) {
  static const platform::SystemClock system_clock;
  return context.clock != nullptr ? *context.clock : system_clock;
}

std::int64_t whole_secs(std::chrono::steady_clock::duration d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

std::uint32_t view_u32(const std::uint8_t* view, std::size_t offset) {
  return __atomic_load_n(reinterpret_cast<const std::uint32_t*>(view + offset), __ATOMIC_RELAXED);
}

enum class WaitResult { Signalled, TimedOut, Failed };

// One wait on the semaphore of at most `step`; an interrupted wait counts as a time-out.
WaitResult wait_ready(sem_t* sem, std::chrono::milliseconds step, int& error_number) {
  timespec deadline{};
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  const auto ns = deadline.tv_nsec + std::chrono::duration_cast<std::chrono::nanoseconds>(step).count();
  deadline.tv_sec += static_cast<time_t>(ns / 1'000'000'000);
  deadline.tv_nsec = static_cast<long>(ns % 1'000'000'000);
  if (sem_clockwait(sem, CLOCK_MONOTONIC, &deadline) == 0) return WaitResult::Signalled;
  error_number = errno;
  if (error_number == ETIMEDOUT || error_number == EINTR) return WaitResult::TimedOut;
  return WaitResult::Failed;
}

}  // namespace

std::unique_ptr<IddCapture> IddCapture::open(const CaptureContext& context) {
  const std::string& section = context.idd.section;
  const std::string& ready = context.idd.ready;
  UniqueFd fd(::shm_open(section.c_str(), O_RDONLY | O_CLOEXEC, 0));
  if (!fd) {
    const int err = errno;
    if (err == ENOENT) return nullptr;
    throw Error(fmt::format("OpenFileMappingW({}): {}", section, std::strerror(err)));
  }
  // A view past the end of the object would fault on first touch instead of failing here.
  struct stat info {};
  void* view = MAP_FAILED;
  if (::fstat(fd.get(), &info) == 0 && static_cast<std::uint64_t>(info.st_size) >= kIddViewBytes) {
    view = ::mmap(nullptr, kIddViewBytes, PROT_READ, MAP_SHARED, fd.get(), 0);
  }
  fd.reset();  // the mapping keeps the object
  if (view == MAP_FAILED) throw Error(fmt::format("MapViewOfFile failed for {}", section));
  sem_t* sem = ::sem_open(ready.c_str(), 0);
  if (sem == SEM_FAILED) {
    const int err = errno;
    ::munmap(view, kIddViewBytes);
    throw Error(fmt::format("OpenEventW({}): {}", ready, std::strerror(err)));
  }
  const auto* bytes = static_cast<const std::uint8_t*>(view);
  const std::uint32_t magic = view_u32(bytes, kIddMagicOffset);
  const std::uint32_t version = view_u32(bytes, kIddVersionOffset);
  if (magic != kIddMagic || version != kIddVersion) {
    ::munmap(view, kIddViewBytes);
    ::sem_close(sem);
    if (magic != kIddMagic) {
      throw Error(fmt::format(
          "IDD section magic mismatch: got 0x{:08x}, expected 0x{:08x} — driver and host-agent are out of sync, "
          "rebuild both",
          magic, kIddMagic));
    }
    throw Error(fmt::format(
        "IDD protocol version mismatch: driver={}, host-agent={} — bump GFIDD_VERSION on both sides together", version,
        kIddVersion));
  }
  return std::unique_ptr<IddCapture>(new IddCapture(context, bytes, sem));
}

IddCapture::IddCapture(const CaptureContext& context, const std::uint8_t* view, void* ready)
    : clock_(idd_clock(context)),
      section_name_(context.idd.section),
      before_start_(context.before_idd_start),
      view_(view),
      ready_(ready) {}

IddCapture::~IddCapture() {
  ::munmap(const_cast<std::uint8_t*>(view_), kIddViewBytes);
  ::sem_close(static_cast<sem_t*>(ready_));
}

std::uint32_t IddCapture::load32(std::size_t offset) const { return view_u32(view_, offset); }

std::uint64_t IddCapture::load64(std::size_t offset) const {
  // Acquire: the producer writes the pixels before it publishes the sequence.
  return __atomic_load_n(reinterpret_cast<const std::uint64_t*>(view_ + offset), __ATOMIC_ACQUIRE);
}

void IddCapture::start() {
  if (before_start_) before_start_();
  started_ = true;
  last_sequence_ = 0;
  last_frame_at_.reset();
  started_at_ = clock_.steady_now();
  stalled_ = false;
  last_stall_report_at_.reset();
  BV_LOG_INFO(kIddTarget, fmt::format("IDD capture started ({})", section_name_));
}

void IddCapture::stop() { started_ = false; }

void IddCapture::note_timeout(std::chrono::steady_clock::time_point now) {
  const auto since = now - (last_frame_at_ ? *last_frame_at_ : started_at_);
  if (!stalled_ && whole_secs(since) >= kIddStallAfterSecs) stalled_ = true;
  if (!stalled_) return;
  if (last_stall_report_at_ && whole_secs(now - *last_stall_report_at_) < kIddStallReportEverySecs) return;
  const std::int64_t stalled_for = last_frame_at_ ? whole_secs(now - *last_frame_at_) : 0;
  BV_LOG_INFO(kIddTarget, "IDD capture still stalled", log::field("stalled_for_secs", stalled_for));
  last_stall_report_at_ = now;
}

CapturedFrame IddCapture::next_frame() {
  if (!started_) throw Error("capture not started — call start() first");
  for (;;) {
    int error_number = 0;
    const WaitResult waited = wait_ready(static_cast<sem_t*>(ready_), kIddWaitStep, error_number);
    const auto now = clock_.steady_now();
    if (waited == WaitResult::TimedOut) {
      if (!last_frame_at_) {
        const std::int64_t secs = whole_secs(now - started_at_);
        if (secs >= kIddFirstFrameLimitSecs) {
          throw Error(fmt::format(
              "IDD capture never received a first frame in {}s. EvtIddCxMonitorAssignSwapChain probably never fired — "
              "the OS isn't compositing to our IDD even though CCD says it's primary (DCV / NVIDIA / similar holds "
              "the actual render target). Returning so the upstream loop can reconnect or fall through to WGC.",
              secs));
        }
      } else {
        const std::int64_t secs = whole_secs(now - *last_frame_at_);
        if (secs >= kIddWedgedLimitSecs) {
          throw Error(fmt::format(
              "IDD capture wedged: no frames for {}s after the last successful frame. The OS likely stopped "
              "composing to our IDD (another display server reasserted its claim, or topology rolled back). "
              "Returning so the upstream loop can reconnect.",
              secs));
        }
      }
      note_timeout(now);
      continue;
    }
    if (waited == WaitResult::Failed) {
      throw Error(fmt::format("WaitForSingleObject(IDD ready event) failed: {}", std::strerror(error_number)));
    }

    const std::uint32_t magic = load32(kIddMagicOffset);
    const std::uint32_t version = load32(kIddVersionOffset);
    if (magic != kIddMagic || version != kIddVersion) {
      throw Error(fmt::format("IDD header invalidated mid-session (magic=0x{:x}, version={})", magic, version));
    }
    const std::uint64_t sequence = load64(kIddSequenceOffset);
    if (sequence == 0 || sequence == last_sequence_) continue;
    // From here on this frame is consumed, even when it is refused below.
    last_sequence_ = sequence;
    const std::uint32_t format = load32(kIddFormatOffset);
    if (format != kIddFormatBgra) throw Error(fmt::format("IDD producer emitted unsupported format: {}", format));
    const std::uint32_t width = load32(kIddWidthOffset);
    const std::uint32_t height = load32(kIddHeightOffset);
    const std::uint32_t stride = load32(kIddStrideOffset);
    // Consumers step rows by stride and read width * 4 bytes of each: a shorter stride or an
    // empty picture would send them past the buffer.
    if (width == 0 || height == 0) {
      throw Error(fmt::format("IDD producer emitted an empty frame: width={}, height={}", width, height));
    }
    if (std::uint64_t{stride} < std::uint64_t{width} * 4) {
      throw Error(fmt::format("IDD producer emitted stride {} below width {} * 4", stride, width));
    }
    const std::uint64_t size = std::uint64_t{height} * stride;
    if (size > kIddPixelCapacityBytes) {
      throw Error(fmt::format("IDD frame size {} exceeds buffer cap {}", size, kIddPixelCapacityBytes));
    }
    CapturedFrame frame;
    frame.data.assign(view_ + kIddHeaderBytes, view_ + kIddHeaderBytes + size);
    frame.stride = stride;
    frame.width = width;
    frame.height = height;
    if (stalled_) {
      const std::int64_t stalled_for = last_frame_at_ ? whole_secs(now - *last_frame_at_) : 0;
      BV_LOG_INFO(kIddTarget, "IDD capture resumed delivering frames", log::field("stalled_for_secs", stalled_for));
      stalled_ = false;
      last_stall_report_at_.reset();
    }
    last_frame_at_ = now;
    return frame;
  }
}

}  // namespace brimvale::capture
