#include "brimvale/platform/command_runner.hpp"
#include "brimvale/base/unique_fd.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>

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

CommandResult SystemCommandRunner::run(const std::vector<std::string>& args) {
  if (args.empty()) throw_errno(ENOENT);
  const auto program = find(args[0]);
  if (!program) throw_errno(ENOENT);
  const std::string program_text = program->string();
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program_text.c_str()));
  for (std::size_t i = 1; i < args.size(); ++i) argv.push_back(const_cast<char*>(args[i].c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env_store = env_.entries();
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);

  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) throw_errno(errno);
  UniqueFd read_end(ends[0]);
  UniqueFd write_end(ends[1]);
  const pid_t pid = ::fork();
  if (pid < 0) throw_errno(errno);
  if (pid == 0) {
    const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    ::dup2(null_fd, 0);
    ::dup2(write_end.get(), 1);
    ::dup2(null_fd, 2);
    detail::keep_only_standard_streams_across_exec();
    ::execve(argv[0], argv.data(), envp.data());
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
