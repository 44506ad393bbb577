#include "brimvale/platform/process_launcher.hpp"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <climits>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "brimvale/base/error.hpp"
#include "brimvale/base/os_error.hpp"
#include "brimvale/base/owned_thread.hpp"
#include "child_descriptors.hpp"

namespace brimvale::platform {
namespace {

// The system calls themselves: glibc's wrappers are declared without C linkage in its 2.36
// headers.
int launcher_pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0U)); }
int launcher_pidfd_send_signal(int pidfd, int signal) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0U));
}

[[noreturn]] void launcher_throw(int error_number, const char* what, LaunchStep step = LaunchStep::Start) {
  throw LaunchError(step, error_number, what);
}

// The waiters for processes whose handles were closed while they still ran, and the event
// that stops them. Leaked: a waiter may still run while the process's statics are destroyed.
struct ChildReapers {
  OwnedThreadSet threads;
  UniqueFd stop{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};  // none: waiters end only with their process
};

ChildReapers& child_reapers() {
  static auto* const reapers = new ChildReapers();
  return *reapers;
}

// Waits for the process of a handle that was closed while it still ran, so that it does not
// stay a zombie, or for the reapers' stop; owns the pidfd until then.
void launcher_reap_later(UniqueFd pidfd) noexcept {
  ChildReapers& reapers = child_reapers();
  try {
    reapers.threads.adopt(OwnedThread([pidfd = std::move(pidfd), stop = reapers.stop.get()] {
      // poll, not a blocking waitid: a duplicate of the pidfd may have made the shared
      // description non-blocking (an async wait on it does).
      std::array<pollfd, 2> waits{{{pidfd.get(), POLLIN, 0}, {stop, POLLIN, 0}}};
      while (::poll(waits.data(), waits.size(), -1) < 0 && errno == EINTR) {
      }
      // Stopped first: the process stays unreaped, as it would when the service ends.
      siginfo_t info{};
      if (waits[0].revents != 0) (void)::waitid(P_PIDFD, static_cast<id_t>(pidfd.get()), &info, WEXITED | WNOHANG);
    }));
  } catch (...) {
    // No thread: the pidfd went with the lambda, and the process stays a zombie until the
    // service ends.
  }
}

// What the child reports through its close-on-exec pipe when a step before the exec fails.
struct ChildFailure {
  int error_number;
  int step;
};
constexpr int kStepStreams = 1;
constexpr int kStepUser = 2;
constexpr int kStepExec = 3;

const char* launcher_step_text(int step) {
  switch (step) {
    case kStepStreams: return "standard streams";
    case kStepUser: return "switch to user";
    default: return "exec";
  }
}

LaunchStep launcher_step_of(int step) { return step == kStepUser ? LaunchStep::User : LaunchStep::Exec; }

}  // namespace

ProcessHandle& ProcessHandle::operator=(ProcessHandle&& other) noexcept {
  if (this != &other) {
    close();
    pidfd_ = std::move(other.pidfd_);
    pid_ = other.pid_;
  }
  return *this;
}

ProcessHandle ProcessHandle::duplicate() const {
  if (!valid()) launcher_throw(EBADF, "duplicate process handle");
  const int fd = ::fcntl(pidfd_.get(), F_DUPFD_CLOEXEC, 3);
  if (fd < 0) launcher_throw(errno, "duplicate process handle");
  return ProcessHandle(UniqueFd(fd), pid_);
}

bool ProcessHandle::terminate() const noexcept {
  if (!valid()) return false;
  return launcher_pidfd_send_signal(pidfd_.get(), SIGKILL) == 0;
}

bool ProcessHandle::request_stop() const noexcept {
  if (!valid()) return false;
  return launcher_pidfd_send_signal(pidfd_.get(), SIGTERM) == 0;
}

std::optional<std::uint32_t> ProcessHandle::try_exit_code() const noexcept {
  if (!valid()) return std::nullopt;
  siginfo_t info{};
  if (::waitid(P_PIDFD, static_cast<id_t>(pidfd_.get()), &info, WEXITED | WNOHANG) < 0) return std::nullopt;
  if (info.si_pid == 0 || info.si_code != CLD_EXITED) return std::nullopt;
  return static_cast<std::uint32_t>(info.si_status);
}

void ProcessHandle::close() noexcept {
  if (!valid()) return;
  siginfo_t info{};
  // Reaped now, or by someone before (ECHILD): nothing to wait for.
  const int rc = ::waitid(P_PIDFD, static_cast<id_t>(pidfd_.get()), &info, WEXITED | WNOHANG);
  if (rc == 0 && info.si_pid == 0) {
    launcher_reap_later(std::move(pidfd_));
  } else {
    pidfd_.reset();
  }
  pid_ = -1;
}

std::size_t stop_child_reapers(std::chrono::milliseconds bound) noexcept {
  ChildReapers& reapers = child_reapers();
  std::uint64_t count = 1;
  if (reapers.stop) (void)::write(reapers.stop.get(), &count, sizeof count);
  const std::size_t overran = reapers.threads.join_within(bound);
  // Taken back: a handle closed from now on is waited for again.
  if (reapers.stop) (void)::read(reapers.stop.get(), &count, sizeof count);
  return overran;
}

SpawnedProcess PosixProcessLauncher::launch(const LaunchRequest& request) {
  // Everything the child needs is made before the fork: between fork and exec only
  // async-signal-safe calls run.
  const std::string program = request.program.string();
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : request.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : request.environment) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  const bool switch_user = request.user && (request.user->uid != ::geteuid() || request.user->gid != ::getegid());
  std::vector<gid_t> groups;
  if (switch_user) {
    if (::geteuid() != 0) launcher_throw(EPERM, "switch to user", LaunchStep::User);
    groups = supplementary_groups_of(*request.user);  // before the fork: not async-signal-safe
  }

  UniqueFd null_fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!null_fd) launcher_throw(errno, "open /dev/null");
  UniqueFd output_fd;
  if (request.output_file) {
    std::error_code ec;
    std::filesystem::remove(*request.output_file, ec);  // a stale file goes; a failure shows at the open
    output_fd.reset(::open(request.output_file->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!output_fd) launcher_throw(errno, "open output file", LaunchStep::OutputFile);
    if (switch_user && ::fchown(output_fd.get(), request.user->uid, request.user->gid) != 0) {
      launcher_throw(errno, "open output file", LaunchStep::OutputFile);
    }
  }
  const int out_fd = output_fd ? output_fd.get() : null_fd.get();
  UniqueFd answer_read;
  UniqueFd answer_write;
  if (request.pipe_output) {
    int answer[2];
    if (::pipe2(answer, O_CLOEXEC) != 0) launcher_throw(errno, "output pipe");
    answer_read.reset(answer[0]);
    answer_write.reset(answer[1]);
  }
  const int stdout_fd = answer_write ? answer_write.get() : out_fd;

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) launcher_throw(errno, "report pipe");
  UniqueFd report_read(report[0]);
  UniqueFd report_write(report[1]);
  // The child waits on this pipe before its exec while the caller records it.
  UniqueFd release_read;
  UniqueFd release_write;
  if (request.before_start) {
    int release[2];
    if (::pipe2(release, O_CLOEXEC) != 0) launcher_throw(errno, "release pipe");
    release_read.reset(release[0]);
    release_write.reset(release[1]);
  }

  std::vector<std::string> cgroups;
  for (const auto& file : request.cgroups) cgroups.push_back(file.string());

  const pid_t pid = ::fork();
  if (pid < 0) launcher_throw(errno, "fork");
  if (pid == 0) {
    ChildFailure failure{0, 0};
    // Joined with the service's rights, before any switch of user; "0" is the writer itself.
    for (const auto& file : cgroups) {
      const UniqueFd procs(::open(file.c_str(), O_WRONLY | O_CLOEXEC));
      if (!procs) continue;
      ssize_t ignored = ::write(procs.get(), "0", 1);
      (void)ignored;
    }
    // The report pipe's write end might sit on 0-2 only if those were closed in the parent;
    // it was made after /dev/null, which would have taken them first.
    if (::dup2(null_fd.get(), 0) < 0 || ::dup2(stdout_fd, 1) < 0 || ::dup2(out_fd, 2) < 0) {
      failure = {errno, kStepStreams};
    } else if (switch_user &&
               // The system calls themselves: the child has one thread, and glibc's wrappers
               // would try to reach the parent's others.
               (::syscall(SYS_setgroups, groups.size(), groups.data()) != 0 ||
                ::syscall(SYS_setgid, request.user->gid) != 0 || ::syscall(SYS_setuid, request.user->uid) != 0)) {
      failure = {errno, kStepUser};
    } else {
      if (release_read) {
        char go = 0;
        ssize_t got = 0;
        while ((got = ::read(release_read.get(), &go, 1)) < 0 && errno == EINTR) {
        }
        if (got != 1) ::_exit(127);  // the launch gave up on it
      }
      detail::keep_only_standard_streams_across_exec();
      ::execve(argv[0], argv.data(), envp.data());
      failure = {errno, kStepExec};
    }
    ssize_t ignored = ::write(report_write.get(), &failure, sizeof failure);
    (void)ignored;
    ::_exit(127);
  }

  report_write.reset();
  output_fd.reset();
  answer_write.reset();
  null_fd.reset();
  release_read.reset();
  // The child is not reaped by anyone before this, so its id still names it.
  UniqueFd pidfd(launcher_pidfd_open(pid));
  const int pidfd_error = pidfd ? 0 : errno;

  if (request.before_start && pidfd) {
    try {
      request.before_start(pid);
    } catch (...) {
      (void)launcher_pidfd_send_signal(pidfd.get(), SIGKILL);
      siginfo_t info{};
      while (::waitid(P_PIDFD, static_cast<id_t>(pidfd.get()), &info, WEXITED) < 0 && errno == EINTR) {
      }
      throw;
    }
    const char go = 1;
    while (::write(release_write.get(), &go, 1) < 0 && errno == EINTR) {
    }
  }
  release_write.reset();

  ChildFailure failure{0, 0};
  ssize_t n = 0;
  while ((n = ::read(report_read.get(), &failure, sizeof failure)) < 0 && errno == EINTR) {
  }
  if (n > 0 || !pidfd) {
    if (!pidfd) ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!pidfd) launcher_throw(pidfd_error, "pidfd_open");
    const bool reported = n == static_cast<ssize_t>(sizeof failure);
    launcher_throw(reported ? failure.error_number : EIO, launcher_step_text(failure.step),
                   launcher_step_of(reported ? failure.step : kStepExec));
  }
  return SpawnedProcess{ProcessHandle(std::move(pidfd), pid), static_cast<std::uint32_t>(pid), request.desktop,
                        std::move(answer_read)};
}

ProcessAnswer read_answer(SpawnedProcess& spawned, std::size_t max_output, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const int pidfd = spawned.process.pidfd();
  const auto reap = [pidfd] {
    siginfo_t info{};
    while (::waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED) < 0 && errno == EINTR) {
    }
    return info;
  };
  // Killed and reaped before any throw: nothing outlives the caller's bounds.
  const auto end_and_throw = [&](const std::string& why) {
    (void)spawned.process.terminate();
    (void)reap();
    spawned.output.reset();
    throw Error(why + "; the program was ended");
  };
  ProcessAnswer answer;
  bool ended = false;
  std::array<char, 4096> buf{};
  while (spawned.output || !ended) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) end_and_throw(fmt::format("no answer within {} ms", limit.count()));
    std::array<pollfd, 2> waits{{{spawned.output ? spawned.output.get() : -1, POLLIN, 0}, {ended ? -1 : pidfd, POLLIN, 0}}};
    if (::poll(waits.data(), waits.size(), static_cast<int>(std::min<long long>(left.count(), INT_MAX))) < 0) {
      if (errno == EINTR) continue;
      end_and_throw("poll: " + os_error_text(errno));
    }
    if (waits[0].revents != 0) {
      const ssize_t n = ::read(spawned.output.get(), buf.data(), buf.size());
      if (n < 0 && errno != EINTR && errno != EAGAIN) end_and_throw("read: " + os_error_text(errno));
      if (n == 0) spawned.output.reset();
      if (n > 0) {
        if (answer.output.size() + static_cast<std::size_t>(n) > max_output) {
          end_and_throw(fmt::format("more than {} bytes of output", max_output));
        }
        answer.output.append(buf.data(), static_cast<std::size_t>(n));
      }
    }
    // Ended, but its output is read to the end first (what it wrote last stays in the pipe).
    ended = ended || waits[1].revents != 0;
  }
  const siginfo_t info = reap();
  if (info.si_code == CLD_EXITED) {
    answer.exit_code = static_cast<std::uint32_t>(info.si_status);
  } else {
    answer.signal = info.si_status;
  }
  return answer;
}

std::optional<std::uint64_t> process_start_time(pid_t pid) {
  // The field after the command name that holds it; the name may hold blanks and
  // parentheses, so the fields are counted after its last ')'.
  constexpr int kStartTimeField = 22;
  if (pid <= 0) return std::nullopt;
  const UniqueFd fd(::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::array<char, 1024> buf{};
  ssize_t n = 0;
  while ((n = ::read(fd.get(), buf.data(), buf.size() - 1)) < 0 && errno == EINTR) {
  }
  if (n <= 0) return std::nullopt;
  const std::string_view stat(buf.data(), static_cast<std::size_t>(n));
  const auto close = stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = stat.substr(close + 1);
  // Field 3 (the state) is the first after the name.
  for (int index = 3; !rest.empty(); ++index) {
    const auto start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const std::string_view field = rest.substr(0, rest.find(' '));
    rest.remove_prefix(field.size());
    if (index == 3 && (field == "Z" || field == "X")) return std::nullopt;  // ended, not yet reaped
    if (index != kStartTimeField) continue;
    std::uint64_t ticks = 0;
    const auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), ticks);
    if (ec != std::errc() || end != field.data() + field.size()) return std::nullopt;
    return ticks;
  }
  return std::nullopt;
}

std::size_t open_descriptor_count() {
  std::size_t count = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++count;
  }
  return count > 0 ? count - 1 : 0;  // the iterator's own descriptor
}

}  // namespace brimvale::platform
