// The processes of the service-control stand-in: systemctl through the Host's runner, and
// the detached service processes it starts itself where systemd does not run the machine.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <array>
#include <cerrno>
#include <fstream>
#include <system_error>

#include "brimvale/base/hex.hpp"
#include "brimvale/base/unique_fd.hpp"
#include "brimvale/base/random.hpp"
#include "child_descriptors.hpp"
#include "brimvale/platform/process_launcher.hpp"
#include "service_internal.hpp"

namespace brimvale::platform::service_detail {
namespace {

constexpr std::string_view kSystemctl = "systemctl";

std::string new_invocation_id() {
  std::array<std::uint8_t, 16> id{};
  random_bytes(id);
  return hex_encode(id);
}

}  // namespace

CommandResult run_systemctl(CommandRunner& runner, std::vector<std::string> args) {
  args.insert(args.begin(), std::string(kSystemctl));
  try {
    return runner.run(args);
  } catch (const std::system_error& e) {
    throw errno_error(e.code().value());
  }
}

void systemctl_checked(CommandRunner& runner, std::vector<std::string> args) {
  const auto joined = fmt::format("systemctl {}", fmt::join(args, " "));
  const auto result = run_systemctl(runner, std::move(args));
  if (result.status != 0) {
    throw WinApiError(std::make_exception_ptr(
        Error(fmt::format("{} exited with status {}", joined, result.status))));
  }
}

std::optional<PidRecord> read_pid_record(const std::filesystem::path& path) {
  std::ifstream in(path);
  PidRecord r;
  if (!(in >> r.pid >> r.start_time) || r.pid <= 0) return std::nullopt;
  return r;
}

bool record_alive(const PidRecord& r) {
  const auto start = process_start_time(r.pid);
  return start && *start == r.start_time;
}


pid_t spawn_detached(const std::vector<std::string>& args, Environment env) {
  if (args.empty()) throw errno_error(ENOENT);
  env.unset(kNotifySocketEnvVar);
  env.set(kInvocationIdEnvVar, new_invocation_id());
  std::vector<std::string> env_store = env.entries();
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  // Messages on the pipe: 'p' and the grandchild's id, or 'e' and the errno of a failure.
  struct Message {
    char tag;
    int value;
  };
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw errno_error(errno);
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);
  const pid_t child = ::fork();
  if (child < 0) throw errno_error(errno);
  if (child == 0) {
    read_end.reset();
    const pid_t grandchild = ::fork();
    if (grandchild == 0) {
      ::setsid();
      const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
      if (null_fd >= 0) {
        ::dup2(null_fd, 0);
        ::dup2(null_fd, 1);
        ::dup2(null_fd, 2);
      }
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      detail::keep_only_standard_streams_across_exec();
      ::execve(argv[0], argv.data(), envp.data());
      const Message m{'e', errno};
      (void)!::write(write_end.get(), &m, sizeof m);
      ::_exit(127);
    }
    const Message m = grandchild < 0 ? Message{'e', errno} : Message{'p', grandchild};
    (void)!::write(write_end.get(), &m, sizeof m);
    ::_exit(0);
  }
  write_end.reset();
  pid_t pid = -1;
  int failure = 0;
  Message m{};
  for (;;) {
    const ssize_t n = ::read(read_end.get(), &m, sizeof m);
    if (n < 0 && errno == EINTR) continue;
    if (n != static_cast<ssize_t>(sizeof m)) break;
    if (m.tag == 'p') pid = m.value;
    if (m.tag == 'e') failure = m.value;
  }
  read_end.reset();
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (failure != 0) throw errno_error(failure);
  if (pid <= 0) throw errno_error(ECHILD);
  return pid;
}


}  // namespace brimvale::platform::service_detail
