#include "brimvale/platform/command_runner.hpp"

#include <fcntl.h>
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
  image.strings = args;
  image.strings[0] = program->string();
  const std::size_t env_begin = image.strings.size();
  for (auto& entry : env_.entries()) image.strings.push_back(std::move(entry));
  for (std::size_t i = 0; i < env_begin; ++i) image.argv.push_back(image.strings[i].data());
  image.argv.push_back(nullptr);
  for (std::size_t i = env_begin; i < image.strings.size(); ++i) image.envp.push_back(image.strings[i].data());
  image.envp.push_back(nullptr);
}

CommandResult SystemCommandRunner::run(const std::vector<std::string>& args) {
  ExecImage image;
  exec_image(args, image);

  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) throw_errno(errno);
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int e = errno;
    ::close(out[0]);
    ::close(out[1]);
    throw_errno(e);
  }
  if (pid == 0) {
    const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    ::dup2(null_fd, 0);
    ::dup2(out[1], 1);
    ::dup2(null_fd, 2);
    detail::keep_only_standard_streams_across_exec();
    ::execve(image.argv[0], image.argv.data(), image.envp.data());
    ::_exit(127);
  }
  ::close(out[1]);
  CommandResult result;
  std::array<char, 1024> buf{};
  for (;;) {
    const ssize_t n = ::read(out[0], buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    result.output.append(buf.data(), static_cast<std::size_t>(n));
  }
  ::close(out[0]);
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
}

CommandResult RecordingCommandRunner::run(const std::vector<std::string>& argv) {
  std::lock_guard lock(mutex_);
  calls_.push_back(argv);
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

std::vector<std::vector<std::string>> RecordingCommandRunner::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

}  // namespace brimvale::platform
