#include "brimvale/platform/command_runner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>

#include "brimvale/base/error.hpp"
#include "brimvale/base/unique_fd.hpp"
#include "brimvale/platform/process_launcher.hpp"
#include "brimvale/platform/sessions.hpp"
#include "child_descriptors.hpp"

namespace brimvale::platform {
namespace {

[[noreturn]] void throw_errno(int error_number) {
  throw std::system_error(error_number, std::generic_category());
}

// A runner for the console user, made again at each call from the session as it is then.
class ConsoleUserCommandRunner final : public CommandRunner {
 public:
  explicit ConsoleUserCommandRunner(const SessionTable& sessions) : sessions_(sessions) {}

  // Found on the user's PATH, which is never a session variable: the user's own environment
  // answers without the rest of the runner.
  bool available(std::string_view program) const override {
    const auto session = console_session(sessions_);
    if (!session || !session->user) return false;  // nobody to run it for
    return SystemCommandRunner(session->user->environment).available(program);
  }
  CommandResult run(const std::vector<std::string>& argv) override { return runner()->run(argv); }
  CommandResult run_with_input(const std::vector<std::string>& argv, std::string_view input) override {
    return runner()->run_with_input(argv, input);
  }
  std::optional<int> start(const std::vector<std::string>& argv, std::chrono::milliseconds watch) override {
    return runner()->start(argv, watch);
  }

 private:
  std::unique_ptr<SystemCommandRunner> runner() const {
    // None, or an unreadable table: nobody known to run it for.
    const auto session = console_session(sessions_);
    if (!session || !session->user) throw Error("nobody is logged on in the console session");
    const SessionUser& user = *session->user;
    RunAs as{user.uid, user.gid, supplementary_groups_of(user), session_scope_cgroups(*session), std::nullopt};
    if (!user.home.empty()) as.working_dir = user.home;
    return std::make_unique<SystemCommandRunner>(user_environment_block(*session), std::move(as));
  }

  const SessionTable& sessions_;
};

}  // namespace

SystemCommandRunner::SystemCommandRunner(Environment env, std::optional<RunAs> run_as)
    : env_(std::move(env)), run_as_(std::move(run_as)) {
  if (run_as_) {
    for (const auto& file : run_as_->cgroups) cgroup_files_.push_back(file.string());
  }
}

bool SystemCommandRunner::enter_run_as() const noexcept {
  if (!run_as_) return true;
  // Joined with the runner's rights, before the switch; "0" is the writer itself.
  for (const auto& file : cgroup_files_) {
    const UniqueFd procs(::open(file.c_str(), O_WRONLY | O_CLOEXEC));
    if (procs) (void)!::write(procs.get(), "0", 1);
  }
  if (run_as_->uid != ::geteuid() || run_as_->gid != ::getegid()) {
    // The system calls themselves: the child has one thread, and glibc's wrappers would try
    // to reach the parent's others.
    if (::syscall(SYS_setgroups, run_as_->groups.size(), run_as_->groups.data()) != 0 ||
        ::syscall(SYS_setgid, run_as_->gid) != 0 || ::syscall(SYS_setuid, run_as_->uid) != 0) {
      return false;
    }
  }
  if (run_as_->working_dir) (void)!::chdir(run_as_->working_dir->c_str());
  return true;
}

std::unique_ptr<CommandRunner> console_user_commands(const SessionTable& sessions) {
  return std::make_unique<ConsoleUserCommandRunner>(sessions);
}

std::optional<std::filesystem::path> SystemCommandRunner::find(std::string_view program) const {
  if (program.find('/') != std::string_view::npos) return std::filesystem::path(program);
  const std::string path = env_.get("PATH").value_or("/usr/bin:/bin");
  std::string_view dirs = path;
  while (!dirs.empty()) {
    const auto colon = dirs.find(':');
    const auto dir = dirs.substr(0, colon);
    if (!dir.empty()) {
      auto candidate = std::filesystem::path(dir) / program;
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

bool SystemCommandRunner::available(std::string_view program) const { return find(program).has_value(); }

void SystemCommandRunner::exec_image(const std::vector<std::string>& args, ExecImage& image) const {
  if (args.empty()) throw_errno(ENOENT);
  // Only root may run a command for another account.
  if (run_as_ && (run_as_->uid != ::geteuid() || run_as_->gid != ::getegid()) && ::geteuid() != 0) throw_errno(EPERM);
  const auto program = find(args[0]);
  if (!program) throw_errno(ENOENT);
  // A program named by its path is not searched for: one that is not there, or may not be
  // run, fails here rather than as an exit status of the child.
  if (::access(program->c_str(), X_OK) != 0) throw_errno(errno);
  image.strings = args;
  image.strings[0] = program->string();
  const std::size_t env_begin = image.strings.size();
  for (auto& entry : env_.entries()) image.strings.push_back(std::move(entry));
  for (std::size_t i = 0; i < env_begin; ++i) image.argv.push_back(image.strings[i].data());
  image.argv.push_back(nullptr);
  for (std::size_t i = env_begin; i < image.strings.size(); ++i) image.envp.push_back(image.strings[i].data());
  image.envp.push_back(nullptr);
}

CommandResult SystemCommandRunner::run(const std::vector<std::string>& args) { return run_with_input(args, {}); }

CommandResult SystemCommandRunner::run_with_input(const std::vector<std::string>& args, std::string_view input) {
  if (args.empty()) throw_errno(ENOENT);
  // The input waits in an anonymous memory file, read from its start: no pipe to fill while
  // the command is not reading, no name on disk, nothing another account can open.
  UniqueFd input_fd;
  if (!input.empty()) {
    input_fd = UniqueFd(::memfd_create("command-input", MFD_CLOEXEC));
    if (!input_fd) throw_errno(errno);
    for (std::size_t done = 0; done < input.size();) {
      const ssize_t w = ::write(input_fd.get(), input.data() + done, input.size() - done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) throw_errno(errno);
      done += static_cast<std::size_t>(w);
    }
    if (::lseek(input_fd.get(), 0, SEEK_SET) != 0) throw_errno(errno);
  }
  ExecImage image;
  exec_image(args, image);

  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) throw_errno(errno);
  UniqueFd read_end(ends[0]);
  UniqueFd write_end(ends[1]);
  const pid_t pid = ::fork();
  if (pid < 0) throw_errno(errno);
  if (pid == 0) {
    const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    ::dup2(input_fd ? input_fd.get() : null_fd, 0);
    ::dup2(write_end.get(), 1);
    ::dup2(null_fd, 2);
    if (!enter_run_as()) ::_exit(126);
    detail::keep_only_standard_streams_across_exec();
    ::execve(image.argv[0], image.argv.data(), image.envp.data());
    ::_exit(127);
  }
  write_end.reset();
  CommandResult result;
  std::array<char, 1024> buf{};
  for (;;) {
    const ssize_t n = ::read(read_end.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    result.output.append(buf.data(), static_cast<std::size_t>(n));
  }
  read_end.reset();
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

std::optional<int> SystemCommandRunner::start(const std::vector<std::string>& args, std::chrono::milliseconds watch) {
  ExecImage image;
  exec_image(args, image);

  // The program's exec failure comes back on this pipe; its close-on-exec end closing with
  // nothing written means the program runs.
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) throw_errno(errno);
  UniqueFd report(ends[0]);
  UniqueFd report_write(ends[1]);
  const pid_t pid = ::fork();
  if (pid < 0) throw_errno(errno);
  if (pid == 0) {
    ::setsid();  // no signal meant for the caller's group or terminal reaches the user's window
    const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    ::dup2(null_fd, 0);
    ::dup2(null_fd, 1);
    ::dup2(null_fd, 2);
    if (enter_run_as()) {
      detail::keep_only_standard_streams_across_exec();
      ::execve(image.argv[0], image.argv.data(), image.envp.data());
    }
    const int e = errno;
    (void)!::write(ends[1], &e, sizeof e);
    ::_exit(127);
  }
  report_write.reset();
  // Held from now on: the process is reaped by its handle, at once or when it ends.
  ProcessHandle process(UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0U))), pid);
  int exec_error = 0;
  ssize_t n = 0;
  do {
    n = ::read(report.get(), &exec_error, sizeof exec_error);
  } while (n < 0 && errno == EINTR);
  if (!process.valid()) {
    // No handle (the system is out of descriptors): reaped here, whatever it does.
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (n == static_cast<ssize_t>(sizeof exec_error)) throw_errno(exec_error);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  if (n == static_cast<ssize_t>(sizeof exec_error)) {
    process.close();
    throw_errno(exec_error);
  }
  if (watch.count() > 0) {
    pollfd ended{process.pidfd(), POLLIN, 0};
    const auto deadline = std::chrono::steady_clock::now() + watch;
    for (;;) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) break;
      const int ready = ::poll(&ended, 1, static_cast<int>(left));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) break;
      siginfo_t info{};
      if (::waitid(P_PIDFD, static_cast<id_t>(process.pidfd()), &info, WEXITED | WNOHANG) == 0 && info.si_pid != 0) {
        return info.si_code == CLD_EXITED ? info.si_status : -1;
      }
      break;
    }
  }
  return std::nullopt;  // it runs on; its handle's close reaps it when it ends
}

std::optional<int> RecordingCommandRunner::start(const std::vector<std::string>& argv, std::chrono::milliseconds watch) {
  std::lock_guard lock(mutex_);
  calls_.push_back(argv);
  inputs_.emplace_back();
  if (watch.count() <= 0) return std::nullopt;
  // A program given an answer ends at once with its status; any other runs on.
  for (auto it = answers_.rbegin(); it != answers_.rend(); ++it) {
    const auto& prefix = it->first;
    if (prefix.size() <= argv.size() && std::equal(prefix.begin(), prefix.end(), argv.begin())) return it->second.status;
  }
  return std::nullopt;
}

CommandResult RecordingCommandRunner::run(const std::vector<std::string>& argv) { return run_with_input(argv, {}); }

CommandResult RecordingCommandRunner::run_with_input(const std::vector<std::string>& argv, std::string_view input) {
  std::lock_guard lock(mutex_);
  calls_.push_back(argv);
  inputs_.emplace_back(input);
  for (auto it = answers_.rbegin(); it != answers_.rend(); ++it) {
    const auto& prefix = it->first;
    if (prefix.size() <= argv.size() && std::equal(prefix.begin(), prefix.end(), argv.begin())) return it->second;
  }
  return CommandResult{0, {}};
}

void RecordingCommandRunner::answer(std::vector<std::string> prefix, CommandResult result) {
  std::lock_guard lock(mutex_);
  answers_.emplace_back(std::move(prefix), std::move(result));
}

std::vector<std::string> RecordingCommandRunner::inputs() const {
  std::lock_guard lock(mutex_);
  return inputs_;
}

std::vector<std::vector<std::string>> RecordingCommandRunner::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

}  // namespace brimvale::platform
