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
#include <stdexcept>

#include "brimvale/testing/other_account.hpp"

namespace brimvale::testing {
namespace {

// Servers pick the lowest free display number. A number freed by stop_and_hold_name would be
// taken by a server another test starts before the name is held, so starting a server and
// stopping-and-holding one take turns, across the processes of a parallel test run.
class XvfbTurn {
 public:
  XvfbTurn() : fd_(::open("/tmp/brimvale-xvfb-turn.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666)) {
    if (fd_ < 0) return;
    while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  ~XvfbTurn() {
    if (fd_ >= 0) ::close(fd_);
  }
  XvfbTurn(const XvfbTurn&) = delete;
  XvfbTurn& operator=(const XvfbTurn&) = delete;

 private:
  int fd_;
};

}  // namespace

Xvfb::Xvfb(int width, int height, std::vector<std::string> extra, bool as_other_account) : dir_("brimvale-xvfb") {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  std::vector<std::string> args = {"Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-noreset", "-screen", "0",
                                   std::to_string(width) + "x" + std::to_string(height) + "x24"};
  args.insert(args.end(), extra.begin(), extra.end());
  const std::string log = (dir_ / "xvfb.log").string();
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t parent = ::getpid();
  const XvfbTurn turn;
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(127);
    ::dup2(fds[1], 3);
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out >= 0) {
      ::dup2(out, 1);
      ::dup2(out, 2);
    }
    if (::chdir(dir_.path().c_str()) != 0) ::_exit(127);
    if (as_other_account) {
      if (::setgroups(0, nullptr) != 0 || ::setgid(kOtherAccountGid) != 0 || ::setuid(kOtherAccountUid) != 0) {
        ::_exit(127);
      }
    }
    ::execvp("Xvfb", argv.data());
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
    stop();
    throw std::runtime_error("Xvfb did not start (see its log)");
  }
  name_ = ":" + number;
}

Xvfb::~Xvfb() {
  stop();
  release_name();
}

void Xvfb::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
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
