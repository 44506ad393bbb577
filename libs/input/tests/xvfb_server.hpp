#pragma once
// A private X server for a test: Xvfb on a free display number (it picks one and tells it
// through -displayfd), its output in a private temporary folder, stopped with the object.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "brimvale/testing/temp_dir.hpp"

extern char** environ;

namespace brimvale::input::testing {

class XvfbServer {
 public:
  // `screen` is WIDTHxHEIGHTxDEPTH.
  explicit XvfbServer(const std::string& screen = "1600x600x24") : folder_("brimvale-xvfb") {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    const int read_end = fds[0];
    // The write end goes to the server as descriptor 3, without close-on-exec.
    const std::string log_path = (folder_ / "xvfb.log").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
    posix_spawn_file_actions_addopen(&actions, 1, log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addchdir_np(&actions, folder_.path().c_str());
    std::vector<std::string> args = {"Xvfb", "-displayfd", "3", "-screen", "0", screen, "-nolisten", "tcp", "-noreset"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = ::posix_spawnp(&pid_, "Xvfb", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
      ::close(read_end);
      throw std::runtime_error("cannot start Xvfb");
    }
    // The server writes its display number and a line feed once it accepts clients.
    std::string number;
    char c = 0;
    for (;;) {
      const ssize_t n = ::read(read_end, &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || c == '\n') break;
      number += c;
    }
    ::close(read_end);
    if (number.empty()) {
      stop();
      std::ifstream log(log_path);
      std::stringstream text;
      text << log.rdbuf();
      throw std::runtime_error("Xvfb did not start: " + text.str());
    }
    display_ = ":" + number;
  }
  ~XvfbServer() { stop(); }
  XvfbServer(const XvfbServer&) = delete;
  XvfbServer& operator=(const XvfbServer&) = delete;

  // The display name, as DISPLAY holds it.
  const std::string& display() const { return display_; }

  // Ends the server (and so every connection to it) and waits until it is gone.
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }

 private:
  brimvale::testing::TempDir folder_;
  pid_t pid_ = -1;
  std::string display_;
};

}  // namespace brimvale::input::testing
