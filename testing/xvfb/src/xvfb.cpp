#include "brimvale/testing/xvfb.hpp"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <tuple>
#include <stdexcept>

#include "brimvale/testing/other_account.hpp"

namespace brimvale::testing {
namespace {

void stop_x_server(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// Starts an X server that writes its display number to descriptor 3 (-displayfd 3), with its
// output in `log` and `dir` as its working folder; the server dies with the test process.
// Returns its pid and name; throws when it does not start.
std::pair<pid_t, std::string> start_x_server(std::vector<std::string> args, const std::string& log,
                                             const std::string& dir, bool as_other_account) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t parent = ::getpid();
  const XvfbTurn turn;
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(127);
    ::dup2(fds[1], 3);
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out >= 0) {
      ::dup2(out, 1);
      ::dup2(out, 2);
    }
    if (::chdir(dir.c_str()) != 0) ::_exit(127);
    if (as_other_account) {
      if (::setgroups(0, nullptr) != 0 || ::setgid(kOtherAccountGid) != 0 || ::setuid(kOtherAccountUid) != 0) {
        ::_exit(127);
      }
    }
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  // The server writes its display number once it accepts clients; end of file means it died.
  std::string number;
  char c = 0;
  for (;;) {
    const ssize_t n = ::read(fds[0], &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || c == '\n') break;
    number.push_back(c);
  }
  ::close(fds[0]);
  if (number.empty()) {
    stop_x_server(pid);
    throw std::runtime_error(args[0] + " did not start (see its log)");
  }
  return {pid, ":" + number};
}

constexpr const char* kDummyDriver = "/usr/lib/xorg/modules/drivers/dummy_drv.so";

// Only the dummy driver and no input devices: the server needs no hardware, VT or bus.
constexpr const char* kDummyConfig = R"(Section "ServerFlags"
  Option "DontVTSwitch" "true"
  Option "AllowMouseOpenFail" "true"
  Option "PciForceNone" "true"
  Option "AutoEnableDevices" "false"
  Option "AutoAddDevices" "false"
EndSection
Section "Device"
  Identifier "dummy"
  Driver "dummy"
  VideoRam 65536
EndSection
Section "Monitor"
  Identifier "monitor"
  HorizSync 1.0 - 2000.0
  VertRefresh 1.0 - 300.0
EndSection
Section "Screen"
  Identifier "screen"
  Device "dummy"
  Monitor "monitor"
  DefaultDepth 24
  SubSection "Display"
    Depth 24
    Virtual 4096 2048
  EndSubSection
EndSection
)";

}  // namespace

XvfbTurn::XvfbTurn() : fd_(::open("/tmp/brimvale-xvfb-turn.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666)) {
  if (fd_ < 0) return;
  while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
  }
}

XvfbTurn::~XvfbTurn() {
  if (fd_ >= 0) ::close(fd_);
}

Xvfb::Xvfb(int width, int height, std::vector<std::string> extra, bool as_other_account) : dir_("brimvale-xvfb") {
  std::vector<std::string> args = {"Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-noreset", "-screen", "0",
                                   std::to_string(width) + "x" + std::to_string(height) + "x24"};
  args.insert(args.end(), extra.begin(), extra.end());
  std::tie(pid_, name_) =
      start_x_server(std::move(args), (dir_ / "xvfb.log").string(), dir_.path().string(), as_other_account);
}

bool XorgDummy::available() {
  return ::geteuid() == 0 && ::access(kDummyDriver, R_OK) == 0 && ::access("/usr/lib/xorg/Xorg", X_OK) == 0;
}

XorgDummy::XorgDummy() : dir_("brimvale-xorg") {
  {
    std::ofstream config(dir_ / "xorg.conf");
    config << kDummyConfig;
  }
  std::filesystem::create_directories(dir_ / "xorg.conf.d");
  std::tie(pid_, name_) = start_x_server(
      {"/usr/lib/xorg/Xorg", "-displayfd", "3", "-nolisten", "tcp", "-noreset", "-config", (dir_ / "xorg.conf").string(),
       "-configdir", (dir_ / "xorg.conf.d").string(), "-logfile", (dir_ / "xorg.log").string()},
      (dir_ / "xorg.out").string(), dir_.path().string(), false);
}

XorgDummy::~XorgDummy() { stop_x_server(pid_); }

Xvfb::~Xvfb() {
  stop();
  release_name();
}

void Xvfb::stop() {
  stop_x_server(pid_);
  pid_ = -1;
}

void Xvfb::stop_and_hold_name() {
  const XvfbTurn turn;
  stop();
  const std::string number = name_.substr(1);
  socket_path_ = "/tmp/.X11-unix/X" + number;
  for (bool abstract : {true, false}) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::size_t offset = abstract ? 1 : 0;  // an abstract name starts with a zero byte
    socket_path_.copy(addr.sun_path + offset, sizeof addr.sun_path - 1 - offset);
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + socket_path_.size());
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), length) != 0) {
      if (fd >= 0) ::close(fd);
      throw std::runtime_error("cannot hold the display name " + name_);
    }
    held_.push_back(fd);
  }
}

void Xvfb::release_name() {
  for (int fd : held_) ::close(fd);
  if (!held_.empty()) ::unlink(socket_path_.c_str());
  held_.clear();
}

}  // namespace brimvale::testing
