// The desk-app supervisor's process table on Linux: /proc, with a pidfd per process of the
// desk's name taken at scan time.

#include <dirent.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <map>
#include <string>

#include "brimvale/base/error.hpp"
#include "brimvale/base/os_error.hpp"
#include "brimvale/base/unique_fd.hpp"
#include "brimvale/platform/process_launcher.hpp"
#include "win/brimvale_desk_supervisor.hpp"
#include "win/pipe/peer_policy.hpp"

namespace brimvale::host_service::win {
namespace {

std::string lower_ascii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

std::optional<std::uint32_t> proc_pid_of(const char* name) {
  std::uint32_t pid = 0;
  const char* end = name + std::strlen(name);
  auto [ptr, ec] = std::from_chars(name, end, pid);
  if (ec != std::errc() || ptr != end || pid == 0) return std::nullopt;
  return pid;
}

// The file name of the program of `pid`, lower-cased; none when it cannot be read.
std::optional<std::string> proc_program_name(std::uint32_t pid) {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  if (ec || exe.filename().empty()) return std::nullopt;
  return lower_ascii(exe.filename().string());
}

std::uint64_t ticks_per_second() {
  const long hz = ::sysconf(_SC_CLK_TCK);
  return hz > 0 ? static_cast<std::uint64_t>(hz) : 100;
}

class ProcDeskProcessTable final : public DeskProcessTable {
 public:
  explicit ProcDeskProcessTable(std::shared_ptr<const pipe::StartedProcesses> started) : started_(std::move(started)) {}

  std::vector<DeskProcessEntry> scan(std::string_view target_name) override {
    held_.clear();
    DIR* dir = ::opendir("/proc");
    if (dir == nullptr) throw Error(os_error_text(errno));
    std::vector<DeskProcessEntry> out;
    while (const dirent* entry = ::readdir(dir)) {
      const auto pid = proc_pid_of(entry->d_name);
      if (!pid) continue;
      DeskProcessEntry process{*pid, proc_program_name(*pid), 0};
      if (process.name && *process.name == target_name) {
        // Held before anything else is read about it: what is read and ended is this process.
        UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(*pid), 0)));
        if (!pidfd.valid()) continue;  // it has gone already
        // A desk this service started runs outside the session's scope: its session is the one
        // it was started in.
        const auto pid32 = static_cast<std::int32_t>(*pid);
        auto session = started_ ? started_->desk_app_session(pid32) : std::nullopt;
        if (!session) session = pipe::logind_session_of_peer(platform::PeerCredentials{0, 0, pid32});
        process.session = session.value_or(platform::kNoConsoleSession);
        held_.emplace(*pid, std::move(pidfd));
      }
      out.push_back(std::move(process));
    }
    ::closedir(dir);
    return out;
  }

  std::optional<std::uint64_t> creation_time(std::uint32_t pid) override {
    auto it = held_.find(pid);
    if (it == held_.end()) return std::nullopt;
    const auto ticks = platform::process_start_time(static_cast<pid_t>(pid));
    // Read after the pidfd was taken: while that process still lives, the id is its own.
    if (!ticks || ::syscall(SYS_pidfd_send_signal, it->second.get(), 0, nullptr, 0) != 0) return std::nullopt;
    return ticks;
  }

  void terminate(std::uint32_t pid) override {
    auto it = held_.find(pid);
    if (it == held_.end()) {
      throw Error("OpenProcess(" + std::to_string(pid) + ", PROCESS_TERMINATE): " + os_error_text(ESRCH));
    }
    if (::syscall(SYS_pidfd_send_signal, it->second.get(), SIGKILL, nullptr, 0) != 0) {
      throw Error("TerminateProcess(" + std::to_string(pid) + "): " + os_error_text(errno));
    }
  }

  std::uint64_t now() override {
    timespec boot{};
    ::clock_gettime(CLOCK_BOOTTIME, &boot);
    const std::uint64_t hz = ticks_per_second();
    return static_cast<std::uint64_t>(boot.tv_sec) * hz + static_cast<std::uint64_t>(boot.tv_nsec) * hz / 1'000'000'000u;
  }

  std::uint64_t epoch_seconds(std::uint64_t ticks) override {
    timespec boot{};
    timespec real{};
    ::clock_gettime(CLOCK_BOOTTIME, &boot);
    ::clock_gettime(CLOCK_REALTIME, &real);
    const std::int64_t booted_at = static_cast<std::int64_t>(real.tv_sec) - static_cast<std::int64_t>(boot.tv_sec);
    const std::int64_t seconds = booted_at + static_cast<std::int64_t>(ticks / ticks_per_second());
    return seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
  }

 private:
  std::shared_ptr<const pipe::StartedProcesses> started_;
  std::map<std::uint32_t, UniqueFd> held_;
};

}  // namespace

std::unique_ptr<DeskProcessTable> proc_desk_process_table(std::shared_ptr<const pipe::StartedProcesses> started) {
  return std::make_unique<ProcDeskProcessTable>(std::move(started));
}

}  // namespace brimvale::host_service::win
