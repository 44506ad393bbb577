#include "brimvale/platform/command_runner.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>

#include "brimvale/base/unique_fd.hpp"
#include "child_descriptors.hpp"

namespace brimvale::platform {
namespace {

[[noreturn]] void throw_errno(int error_number) {
  throw std::system_error(error_number, std::generic_category());
}

}  // namespace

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

void SystemCommandRunner::start(const std::vector<std::string>& args) {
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
    // A middle child that ends at once: the program is reparented and never a zombie of ours.
    ::setsid();
    const pid_t grandchild = ::fork();
    if (grandchild != 0) ::_exit(grandchild < 0 ? 1 : 0);
    const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    ::dup2(null_fd, 0);
    ::dup2(null_fd, 1);
    ::dup2(null_fd, 2);
    detail::keep_only_standard_streams_across_exec();
    ::execve(image.argv[0], image.argv.data(), image.envp.data());
    const int e = errno;
    (void)!::write(ends[1], &e, sizeof e);
    ::_exit(127);
  }
  report_write.reset();
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw_errno(EAGAIN);  // nothing was started
  int exec_error = 0;
  ssize_t n = 0;
  do {
    n = ::read(report.get(), &exec_error, sizeof exec_error);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof exec_error)) throw_errno(exec_error);
}

void RecordingCommandRunner::start(const std::vector<std::string>& argv) {
  std::lock_guard lock(mutex_);
  calls_.push_back(argv);
  inputs_.emplace_back();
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
