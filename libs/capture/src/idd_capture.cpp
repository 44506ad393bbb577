#include "idd_capture.hpp"

#include <fcntl.h>
#include <semaphore.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "brimvale/base/error.hpp"
#include "brimvale/base/unique_fd.hpp"
#include "brimvale/capture/idd_layout.hpp"
#include "brimvale/logging/logging.hpp"
#include "brimvale/platform/clock.hpp"
#include "idd_section.hpp"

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

std::uint32_t header_u32(const std::uint8_t* header, std::size_t offset) {
  std::uint32_t value = 0;
  std::memcpy(&value, header + offset, sizeof value);
  return value;
}

std::uint64_t header_u64(const std::uint8_t* header, std::size_t offset) {
  std::uint64_t value = 0;
  std::memcpy(&value, header + offset, sizeof value);
  return value;
}

void warn_refused(std::string_view what, const std::string& name, const std::string& why) {
  BV_LOG_WARN(kIddTarget, fmt::format("IDD {} {} {}; treating the section as absent", what, name, why));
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
  detail::IddObject frames = detail::open_idd_object(section, O_RDONLY);
  if (frames.refusal) {
    warn_refused("shared section", section, *frames.refusal);
    return nullptr;
  }
  if (!frames.fd) {
    if (frames.error == ENOENT) return nullptr;
    throw Error(fmt::format("OpenFileMappingW({}): {}", section, std::strerror(frames.error)));
  }
  if (frames.size < kIddViewBytes) throw Error(fmt::format("MapViewOfFile failed for {}", section));
  detail::IddObject signal = detail::open_idd_object(detail::semaphore_shm_name(ready), O_RDWR);
  if (signal.refusal) {
    warn_refused("semaphore", ready, *signal.refusal);
    return nullptr;
  }
  if (!signal.fd) throw Error(fmt::format("OpenEventW({}): {}", ready, std::strerror(signal.error)));
  if (signal.size < sizeof(sem_t)) throw Error(fmt::format("OpenEventW({}): not a semaphore", ready));
  void* sem = ::mmap(nullptr, sizeof(sem_t), PROT_READ | PROT_WRITE, MAP_SHARED, signal.fd.get(), 0);
  if (sem == MAP_FAILED) throw Error(fmt::format("OpenEventW({}): {}", ready, std::strerror(errno)));
  // From here the reader owns the mapping and both descriptors.
  std::unique_ptr<IddCapture> capture(new IddCapture(context, std::move(frames.fd), std::move(signal.fd), sem));
  std::array<std::uint8_t, kIddHeaderBytes> header{};
  capture->read_exact(header.data(), header.size(), 0, "header");
  const std::uint32_t magic = header_u32(header.data(), kIddMagicOffset);
  const std::uint32_t version = header_u32(header.data(), kIddVersionOffset);
  if (magic != kIddMagic) {
    throw Error(fmt::format(
        "IDD section magic mismatch: got 0x{:08x}, expected 0x{:08x} — driver and host-agent are out of sync, "
        "rebuild both",
        magic, kIddMagic));
  }
  if (version != kIddVersion) {
    throw Error(fmt::format(
        "IDD protocol version mismatch: driver={}, host-agent={} — bump GFIDD_VERSION on both sides together", version,
        kIddVersion));
  }
  return capture;
}

IddCapture::IddCapture(const CaptureContext& context, UniqueFd section, UniqueFd ready_file, void* ready)
    : clock_(idd_clock(context)),
      section_name_(context.idd.section),
      ready_name_(context.idd.ready),
      before_start_(context.before_idd_start),
      section_(std::move(section)),
      ready_file_(std::move(ready_file)),
      ready_(ready) {}

IddCapture::~IddCapture() { ::munmap(ready_, sizeof(sem_t)); }

void IddCapture::read_exact(std::uint8_t* out, std::uint64_t length, std::uint64_t offset,
                            std::string_view what) const {
  const std::uint64_t got = detail::read_idd_object(section_.get(), out, length, offset);
  if (got < length) {
    throw Error(fmt::format("IDD section {} shrank under the reader: {} of {} bytes readable ({})", section_name_, got,
                            length, what));
  }
}

void IddCapture::check_ready_size() const {
  struct stat st {};
  if (::fstat(ready_file_.get(), &st) != 0 || static_cast<std::uint64_t>(st.st_size) < sizeof(sem_t)) {
    throw Error(fmt::format("IDD semaphore {} shrank under the reader", ready_name_));
  }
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
    check_ready_size();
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

    std::array<std::uint8_t, kIddHeaderBytes> header{};
    read_exact(header.data(), header.size(), 0, "header");
    const std::uint32_t magic = header_u32(header.data(), kIddMagicOffset);
    const std::uint32_t version = header_u32(header.data(), kIddVersionOffset);
    if (magic != kIddMagic || version != kIddVersion) {
      throw Error(fmt::format("IDD header invalidated mid-session (magic=0x{:x}, version={})", magic, version));
    }
    const std::uint64_t sequence = header_u64(header.data(), kIddSequenceOffset);
    if (sequence == 0 || sequence == last_sequence_) continue;
    // From here on this frame is consumed, even when it is refused below.
    last_sequence_ = sequence;
    // The producer writes geometry and pixels before it publishes the sequence: what is read
    // after the sequence is at least as new as it.
    std::atomic_thread_fence(std::memory_order_acquire);
    read_exact(header.data(), header.size(), 0, "header");
    const std::uint32_t format = header_u32(header.data(), kIddFormatOffset);
    if (format != kIddFormatBgra) throw Error(fmt::format("IDD producer emitted unsupported format: {}", format));
    const std::uint32_t width = header_u32(header.data(), kIddWidthOffset);
    const std::uint32_t height = header_u32(header.data(), kIddHeightOffset);
    const std::uint32_t stride = header_u32(header.data(), kIddStrideOffset);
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
    frame.data.resize(size);
    read_exact(frame.data.data(), size, kIddHeaderBytes, "pixels");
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
