#include "brimvale/platform/service_manager.hpp"

#include "brimvale/base/atomic_file.hpp"
#include "brimvale/base/hex.hpp"
#include "brimvale/logging/logging.hpp"
#include "brimvale/base/random.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

extern char** environ;

namespace brimvale::platform {
namespace {

constexpr std::string_view kLogTarget = "brimvale_platform::service_manager";
constexpr std::string_view kSystemctl = "systemctl";
constexpr const char* kSystemdRunDir = "/run/systemd/system";
constexpr std::string_view kCommandLineKey = "X-Brimvale-CommandLine";
constexpr std::string_view kDisplayNameKey = "X-Brimvale-DisplayName";
constexpr std::string_view kDescriptionKey = "X-Brimvale-Description";
constexpr std::uint32_t kErrorInvalidName = 123;
constexpr std::uint32_t kServiceDemandStart = 3;

std::string errno_message(int error_number) {
  std::array<char, 256> buf{};
  // The GNU strerror_r returns the text, which may or may not be in buf.
  return ::strerror_r(error_number, buf.data(), buf.size());
}

// ---- unit file ----

// One line per value: backslash, line feed and carriage return escaped.
std::string escape_value(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

std::string unescape_value(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    const char next = text[++i];
    out += next == 'n' ? '\n' : next == 'r' ? '\r' : next;
  }
  return out;
}

// One argument of ExecStart in systemd's syntax: double-quoted with C escapes, and the
// specifier and variable characters doubled.
std::string systemd_quote(std::string_view arg) {
  std::string out = "\"";
  for (unsigned char c : arg) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '%': out += "%%"; break;
      case '$': out += "$$"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

std::string unit_text(const ServiceConfig& config) {
  std::string exec;
  for (const auto& arg : split_windows_command_line(config.command_line)) {
    if (!exec.empty()) exec += ' ';
    exec += systemd_quote(arg);
  }
  std::string out;
  out += fmt::format("# Service record of {}.\n", escape_value(config.name));
  out += "[Unit]\n";
  out += fmt::format("Description={}\n", escape_value(config.display_name));
  out += "\n[Service]\n";
  // The service reports running through sd_notify when systemd starts it.
  out += "Type=notify\n";
  out += fmt::format("ExecStart={}\n", exec);
  out += fmt::format("{}={}\n", kCommandLineKey, escape_value(config.command_line));
  out += fmt::format("{}={}\n", kDisplayNameKey, escape_value(config.display_name));
  if (!config.description.empty()) {
    out += fmt::format("{}={}\n", kDescriptionKey, escape_value(config.description));
  }
  if (config.start_type == kServiceAutoStart) out += "\n[Install]\nWantedBy=multi-user.target\n";
  return out;
}

ServiceConfig parse_unit(std::string_view name, std::string_view text) {
  ServiceConfig config;
  config.name = std::string(name);
  config.start_type = kServiceDemandStart;
  std::istringstream in{std::string(text)};
  std::string line;
  while (std::getline(in, line)) {
    const auto eq = line.find('=');
    if (eq == std::string::npos || line.starts_with('#')) continue;
    const std::string_view key(line.data(), eq);
    const std::string_view value(line.data() + eq + 1, line.size() - eq - 1);
    if (key == kCommandLineKey) {
      config.command_line = unescape_value(value);
    } else if (key == kDisplayNameKey) {
      config.display_name = unescape_value(value);
    } else if (key == kDescriptionKey) {
      config.description = unescape_value(value);
    } else if (key == "WantedBy") {
      config.start_type = kServiceAutoStart;
    }
  }
  return config;
}

void check_name(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    throw WinApiError(OsError(kErrorInvalidName, "The filename, directory name, or volume label syntax is incorrect."));
  }
}

std::string read_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) throw windows_error(kErrorServiceDoesNotExist);
    throw errno_error(errno);
  }
  std::string out;
  std::array<char, 4096> buf{};
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      ::close(fd);
      throw errno_error(e);
    }
    if (n == 0) break;
    out.append(buf.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// Writes a new file that must not exist yet; EEXIST is thrown as errno_error(EEXIST).
void create_exclusive(const std::filesystem::path& path, std::string_view contents) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) throw errno_error(errno);
  ::fchmod(fd, 0644);
  std::size_t done = 0;
  while (done < contents.size()) {
    const ssize_t n = ::write(fd, contents.data() + done, contents.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      ::close(fd);
      ::unlink(path.c_str());
      throw errno_error(e);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    const int e = errno;
    ::unlink(path.c_str());
    throw errno_error(e);
  }
}

void replace_file(const std::filesystem::path& path, std::string_view contents) {
  try {
    write_file_atomic(path, contents, std::filesystem::perms(0644));
  } catch (const Error& e) {
    // The cause names the system's reason; keep its errno when there is one.
    if (auto* sys = find_cause<std::system_error>(e)) throw errno_error(sys->code().value());
    throw WinApiError(std::make_exception_ptr(e));
  }
}

// ---- processes ----

struct CommandResult {
  int status = -1;  // exit status, -1 when killed by a signal
  std::string output;
};

std::optional<std::filesystem::path> find_in_path(std::string_view program) {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "/usr/bin:/bin";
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

// Runs argv (argv[0] a full path) with the caller's environment, standard output captured,
// standard input and error on /dev/null, and waits for it.
CommandResult run_command(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) throw errno_error(errno);
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int e = errno;
    ::close(out[0]);
    ::close(out[1]);
    throw errno_error(e);
  }
  if (pid == 0) {
    const int null_fd = ::open("/dev/null", O_RDWR);
    ::dup2(null_fd, 0);
    ::dup2(out[1], 1);
    ::dup2(null_fd, 2);
    ::execve(argv[0], argv.data(), environ);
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

CommandResult systemctl(std::vector<std::string> args) {
  auto path = find_in_path(kSystemctl);
  if (!path) throw errno_error(ENOENT);
  args.insert(args.begin(), path->string());
  return run_command(args);
}

// systemctl that must succeed.
void systemctl_checked(std::vector<std::string> args) {
  const auto joined = fmt::format("systemctl {}", fmt::join(args, " "));
  const auto result = systemctl(std::move(args));
  if (result.status != 0) {
    throw WinApiError(std::make_exception_ptr(
        Error(fmt::format("{} exited with status {}", joined, result.status))));
  }
}

// The start time of a process (field 22 of /proc/<pid>/stat), nullopt when it is gone or
// a zombie: with the id it names one process for good.
std::optional<std::uint64_t> process_start_time(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string stat;
  if (!std::getline(in, stat)) return std::nullopt;
  const auto close_paren = stat.rfind(')');
  if (close_paren == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close_paren + 2));
  std::string state;
  fields >> state;
  if (state == "Z" || state == "X") return std::nullopt;
  std::string skip;
  for (int i = 4; i < 22; ++i) fields >> skip;  // fields 4..21
  std::uint64_t start = 0;
  if (!(fields >> start)) return std::nullopt;
  return start;
}

struct PidRecord {
  pid_t pid = 0;
  std::uint64_t start_time = 0;
};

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

std::string new_invocation_id() {
  std::array<std::uint8_t, 16> id{};
  random_bytes(id);
  return hex_encode(id);
}

// Starts argv detached from the caller (a grandchild in a session of its own, standard
// streams on /dev/null, only fds 0-2 inherited) with the caller's environment and a fresh
// INVOCATION_ID. Returns its process id once it has executed the program.
pid_t spawn_detached(const std::vector<std::string>& args) {
  if (args.empty()) throw errno_error(ENOENT);
  std::vector<std::string> env_store;
  for (char** e = environ; *e; ++e) {
    const std::string_view entry(*e);
    if (entry.starts_with("INVOCATION_ID=") || entry.starts_with("NOTIFY_SOCKET=")) continue;
    env_store.emplace_back(entry);
  }
  env_store.push_back(fmt::format("{}={}", kInvocationIdEnvVar, new_invocation_id()));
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
  const pid_t child = ::fork();
  if (child < 0) {
    const int e = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    throw errno_error(e);
  }
  if (child == 0) {
    ::close(fds[0]);
    const pid_t grandchild = ::fork();
    if (grandchild == 0) {
      ::setsid();
      const int null_fd = ::open("/dev/null", O_RDWR);
      if (null_fd >= 0) {
        ::dup2(null_fd, 0);
        ::dup2(null_fd, 1);
        ::dup2(null_fd, 2);
      }
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
      ::execve(argv[0], argv.data(), envp.data());
      const Message m{'e', errno};
      (void)!::write(fds[1], &m, sizeof m);
      ::_exit(127);
    }
    const Message m = grandchild < 0 ? Message{'e', errno} : Message{'p', grandchild};
    (void)!::write(fds[1], &m, sizeof m);
    ::_exit(0);
  }
  ::close(fds[1]);
  pid_t pid = -1;
  int failure = 0;
  Message m{};
  for (;;) {
    const ssize_t n = ::read(fds[0], &m, sizeof m);
    if (n < 0 && errno == EINTR) continue;
    if (n != static_cast<ssize_t>(sizeof m)) break;
    if (m.tag == 'p') pid = m.value;
    if (m.tag == 'e') failure = m.value;
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (failure != 0) throw errno_error(failure);
  if (pid <= 0) throw errno_error(ECHILD);
  return pid;
}

std::string unit_file_name(std::string_view name) { return fmt::format("{}.service", name); }

bool systemd_runs_machine(const std::filesystem::path& folder) {
  std::error_code ec;
  if (folder != std::filesystem::path(kDefaultServiceDir)) return false;
  if (!std::filesystem::is_directory(kSystemdRunDir, ec)) return false;
  return find_in_path(kSystemctl).has_value();
}

// ---- service side ----

void notify_systemd(std::string_view message) {
  const char* socket_path = std::getenv("NOTIFY_SOCKET");
  if (!socket_path || !*socket_path) return;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string_view path(socket_path);
  if (path.size() >= sizeof addr.sun_path) return;
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (addr.sun_path[0] == '@') addr.sun_path[0] = '\0';  // abstract namespace
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
  (void)::sendto(fd, message.data(), message.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr), len);
  ::close(fd);
}

bool accepts(const ServiceStatus& status, std::uint32_t control) {
  if (status.current_state == kServiceStopped) return false;
  switch (control) {
    case kServiceControlStop: return (status.controls_accepted & kServiceAcceptStop) != 0;
    case kServiceControlShutdown: return (status.controls_accepted & kServiceAcceptShutdown) != 0;
    default: return true;
  }
}

// The dispatcher's side of one service: what the service main registers and reports,
// and a wake for the dispatcher's loop on every change.
class DispatcherControl final : public ServiceControl {
 public:
  explicit DispatcherControl(int wake_fd) : wake_fd_(wake_fd) {}

  void register_handler(std::string_view, ControlHandler handler) override {
    {
      std::lock_guard lock(mutex_);
      handler_ = std::make_shared<ControlHandler>(std::move(handler));
    }
    wake();
  }

  void set_status(const ServiceStatus& status) override {
    {
      std::lock_guard lock(mutex_);
      if (!handler_) throw windows_error(kErrorInvalidHandle);
      status_ = status;
      if (status.current_state == kServiceStopped) stopped_ = true;
    }
    BV_LOG_INFO(kLogTarget, "service status reported", log::display("state", service_state_name(status.current_state)),
                log::field("controls_accepted", status.controls_accepted),
                log::field("win32_exit_code", status.win32_exit_code),
                log::field("service_specific_exit_code", status.service_specific_exit_code));
    if (status.current_state == kServiceRunning) notify_systemd("READY=1\nSTATUS=running");
    if (status.current_state == kServiceStopped) notify_systemd("STOPPING=1\nSTATUS=stopped");
    wake();
  }

  void main_returned() {
    {
      std::lock_guard lock(mutex_);
      returned_ = true;
    }
    wake();
  }

  struct Snapshot {
    std::shared_ptr<ControlHandler> handler;
    ServiceStatus status;
    bool done = false;
  };
  Snapshot snapshot() const {
    std::lock_guard lock(mutex_);
    return {handler_, status_, stopped_ || returned_};
  }
  ServiceStatus status() const {
    std::lock_guard lock(mutex_);
    return status_;
  }

 private:
  void wake() const {
    const std::uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
  }

  const int wake_fd_;
  mutable std::mutex mutex_;
  std::shared_ptr<ControlHandler> handler_;
  ServiceStatus status_{kServiceWin32OwnProcess, kServiceStartPending, 0, 0, 0, 0, 0};
  bool stopped_ = false;
  bool returned_ = false;
};

}  // namespace

// ---- errors ----

OsError::OsError(std::uint32_t code, std::string_view system_message)
    : Error(fmt::format("{} (os error {})", system_message, code)), code_(code) {}

WinApiError::WinApiError(const OsError& cause)
    : Error(std::string(kWinApiErrorText), std::make_exception_ptr(cause)), code_(cause.code()) {}

WinApiError::WinApiError(std::exception_ptr cause)
    : Error(std::string(kWinApiErrorText), std::move(cause)), code_(0) {}

std::string_view windows_error_message(std::uint32_t code) {
  switch (code) {
    case kErrorAccessDenied: return "Access is denied.";
    case kErrorInvalidHandle: return "The handle is invalid.";
    case kErrorCallNotImplemented: return "This function is not supported on this system.";
    case kErrorInvalidName: return "The filename, directory name, or volume label syntax is incorrect.";
    case kErrorServiceAlreadyRunning: return "An instance of the service is already running.";
    case kErrorServiceDoesNotExist: return "The specified service does not exist as an installed service.";
    case kErrorServiceNotActive: return "The service has not been started.";
    case kErrorFailedServiceControllerConnect:
      return "The service process could not connect to the service controller.";
    case kErrorServiceSpecificError: return "The service has returned a service-specific error code.";
    case kErrorServiceExists: return "The specified service already exists.";
    default: return {};
  }
}

WinApiError windows_error(std::uint32_t code) { return WinApiError(OsError(code, windows_error_message(code))); }

WinApiError errno_error(int error_number) {
  if (error_number == EACCES || error_number == EPERM || error_number == EROFS) {
    return windows_error(kErrorAccessDenied);
  }
  return WinApiError(OsError(static_cast<std::uint32_t>(error_number), errno_message(error_number)));
}

std::string service_state_name(std::uint32_t state) {
  switch (state) {
    case kServiceStopped: return "Stopped";
    case kServiceStartPending: return "StartPending";
    case kServiceStopPending: return "StopPending";
    case kServiceRunning: return "Running";
    default: return std::to_string(state);
  }
}

// ---- command lines ----

std::string quote_windows_arg(std::string_view arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) return std::string(arg);
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, '\\');
  out += '"';
  return out;
}

std::vector<std::string> split_windows_command_line(std::string_view line) {
  std::vector<std::string> args;
  std::size_t i = 0;
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v'; };
  for (;;) {
    while (i < line.size() && blank(line[i])) ++i;
    if (i == line.size()) break;
    std::string arg;
    bool quoted = false;
    while (i < line.size() && (quoted || !blank(line[i]))) {
      if (line[i] == '\\') {
        std::size_t n = 0;
        while (i < line.size() && line[i] == '\\') {
          ++n;
          ++i;
        }
        if (i < line.size() && line[i] == '"') {
          arg.append(n / 2, '\\');
          if (n % 2 == 1) {
            arg += '"';
            ++i;
          }
        } else {
          arg.append(n, '\\');
        }
        continue;
      }
      if (line[i] == '"') {
        // Inside quotes, "" is a literal quote and keeps the quoting on.
        if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
          arg += '"';
          i += 2;
          continue;
        }
        quoted = !quoted;
        ++i;
        continue;
      }
      arg += line[i++];
    }
    args.push_back(std::move(arg));
  }
  return args;
}

// ---- control side ----

std::filesystem::path service_dir() {
  const char* dir = std::getenv(kServiceDirEnvVar);
  if (dir && *dir) return dir;
  return kDefaultServiceDir;
}

ServiceManager ServiceManager::open(std::uint32_t /*access*/) {
  auto folder = service_dir();
  struct stat st{};
  if (::stat(folder.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) throw errno_error(ENOTDIR);
  const bool use_systemctl = systemd_runs_machine(folder);
  return ServiceManager(std::move(folder), use_systemctl);
}

ServiceHandle ServiceManager::create_service(const ServiceConfig& config, std::uint32_t /*access*/) {
  check_name(config.name);
  ServiceConfig recorded = config;
  recorded.description.clear();
  ServiceHandle handle(folder_, systemctl_, config.name);
  try {
    create_exclusive(handle.unit_path(), unit_text(recorded));
  } catch (const WinApiError& e) {
    if (e.os_code() == EEXIST) throw windows_error(kErrorServiceExists);
    throw;
  }
  if (systemctl_) {
    systemctl_checked({"daemon-reload"});
    if (config.start_type == kServiceAutoStart) systemctl_checked({"enable", unit_file_name(config.name)});
  }
  return handle;
}

ServiceHandle ServiceManager::open_service(std::string_view name, std::uint32_t /*access*/) {
  check_name(name);
  ServiceHandle handle(folder_, systemctl_, std::string(name));
  struct stat st{};
  if (::stat(handle.unit_path().c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) throw windows_error(kErrorServiceDoesNotExist);
    throw errno_error(errno);
  }
  if (!S_ISREG(st.st_mode)) throw windows_error(kErrorServiceDoesNotExist);
  return handle;
}

std::filesystem::path ServiceHandle::unit_path() const { return folder_ / unit_file_name(name_); }
std::filesystem::path ServiceHandle::pid_path() const { return folder_ / fmt::format("{}.pid", name_); }

ServiceConfig ServiceHandle::query_config() const { return parse_unit(name_, read_file(unit_path())); }

void ServiceHandle::set_description(std::string_view description) {
  auto config = query_config();
  config.description = std::string(description);
  replace_file(unit_path(), unit_text(config));
  if (systemctl_) systemctl_checked({"daemon-reload"});
}

ServiceStatus ServiceHandle::query_status() const {
  (void)read_file(unit_path());  // a deleted record is "does not exist"
  ServiceStatus status;
  if (systemctl_) {
    auto result = systemctl({"is-active", unit_file_name(name_)});
    const auto state = result.output.substr(0, result.output.find('\n'));
    if (state == "active" || state == "reloading") {
      status.current_state = kServiceRunning;
      status.controls_accepted = kServiceAcceptStop | kServiceAcceptShutdown;
    } else if (state == "activating") {
      status.current_state = kServiceStartPending;
    } else if (state == "deactivating") {
      status.current_state = kServiceStopPending;
    }
    return status;
  }
  const auto record = read_pid_record(pid_path());
  if (record && record_alive(*record)) {
    status.current_state = kServiceRunning;
    status.controls_accepted = kServiceAcceptStop | kServiceAcceptShutdown;
  }
  return status;
}

void ServiceHandle::start() {
  const auto config = query_config();
  const auto state = query_status().current_state;
  if (state != kServiceStopped) throw windows_error(kErrorServiceAlreadyRunning);
  if (systemctl_) {
    systemctl_checked({"start", "--no-block", unit_file_name(name_)});
    return;
  }
  const pid_t pid = spawn_detached(split_windows_command_line(config.command_line));
  const auto start_time = process_start_time(pid).value_or(0);
  replace_file(pid_path(), fmt::format("{} {}\n", pid, start_time));
}

ServiceStatus ServiceHandle::control_stop() {
  auto status = query_status();
  if (status.current_state == kServiceStopped) throw windows_error(kErrorServiceNotActive);
  if (systemctl_) {
    systemctl_checked({"stop", "--no-block", unit_file_name(name_)});
  } else {
    const auto record = read_pid_record(pid_path());
    if (!record || ::kill(record->pid, SIGTERM) != 0) {
      if (!record || errno == ESRCH) throw windows_error(kErrorServiceNotActive);
      throw errno_error(errno);
    }
  }
  status.current_state = kServiceStopPending;
  return status;
}

void ServiceHandle::delete_service() {
  if (systemctl_) (void)systemctl({"disable", unit_file_name(name_)});
  if (::unlink(unit_path().c_str()) != 0) {
    if (errno == ENOENT) throw windows_error(kErrorServiceDoesNotExist);
    throw errno_error(errno);
  }
  ::unlink(pid_path().c_str());
  if (systemctl_) (void)systemctl({"daemon-reload"});
}

// ---- service side ----

ServiceStatus run_service_dispatcher(std::string_view service_name, const ServiceMain& service_main) {
  const char* invocation = std::getenv(kInvocationIdEnvVar);
  if (!invocation || !*invocation) throw windows_error(kErrorFailedServiceControllerConnect);

  // Blocked here, before the service's threads exist, so that every thread inherits the
  // mask and the signals wait in the signalfd. They stay blocked after the return: a late
  // SIGTERM must not kill a process that is already ending in order.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  if (::pthread_sigmask(SIG_BLOCK, &signals, nullptr) != 0) throw errno_error(errno);
  const int signal_fd = ::signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK);
  if (signal_fd < 0) throw errno_error(errno);
  const int wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd < 0) {
    const int e = errno;
    ::close(signal_fd);
    throw errno_error(e);
  }

  DispatcherControl control(wake_fd);
  std::thread service([&] {
    service_main(control, {std::string(service_name)});
    control.main_returned();
  });

  std::deque<std::uint32_t> pending;
  for (;;) {
    std::array<pollfd, 2> fds{{{signal_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}}};
    if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) break;
    signalfd_siginfo info{};
    while (::read(signal_fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
      pending.push_back(info.ssi_signo == SIGINT ? kServiceControlShutdown : kServiceControlStop);
    }
    std::uint64_t count = 0;
    (void)!::read(wake_fd, &count, sizeof count);

    auto snap = control.snapshot();
    if (snap.done) break;
    // A control the service cannot take yet stays queued until it reports that it can.
    while (!pending.empty() && snap.handler && accepts(snap.status, pending.front())) {
      (*snap.handler)(pending.front(), 0, nullptr);
      pending.pop_front();
      snap = control.snapshot();
      if (snap.done) break;
    }
  }
  service.join();
  ::close(signal_fd);
  ::close(wake_fd);
  return control.status();
}

// ---- recording control ----

void RecordingServiceControl::register_handler(std::string_view service_name, ControlHandler handler) {
  std::lock_guard lock(mutex_);
  if (refuse_registration_) throw windows_error(*refuse_registration_);
  name_ = std::string(service_name);
  handler_ = std::move(handler);
}

void RecordingServiceControl::set_status(const ServiceStatus& status) {
  std::lock_guard lock(mutex_);
  const auto index = report_attempts_++;
  if (!handler_) throw windows_error(kErrorInvalidHandle);
  if (refuse_report_ && refuse_report_->first == index) throw windows_error(refuse_report_->second);
  reports_.push_back(status);
}

std::uint32_t RecordingServiceControl::send_control(std::uint32_t control, std::uint32_t event_type,
                                                    const void* event_data) {
  ControlHandler handler;
  {
    std::lock_guard lock(mutex_);
    if (!handler_) throw Error("no control handler registered");
    handler = handler_;
  }
  return handler(control, event_type, event_data);
}

std::optional<std::string> RecordingServiceControl::registered_name() const {
  std::lock_guard lock(mutex_);
  return name_;
}

std::vector<ServiceStatus> RecordingServiceControl::reports() const {
  std::lock_guard lock(mutex_);
  return reports_;
}

void RecordingServiceControl::refuse_registration(std::uint32_t code) {
  std::lock_guard lock(mutex_);
  refuse_registration_ = code;
}

void RecordingServiceControl::refuse_report(std::size_t index, std::uint32_t code) {
  std::lock_guard lock(mutex_);
  refuse_report_ = {index, code};
}

}  // namespace brimvale::platform
