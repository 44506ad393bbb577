#pragma once
// A cgroup named as logind names a session's scope ("session-<name>.scope"), below a slice of
// the test's own in the unified hierarchy (cgroup2), for tests of what tells a process's
// session: a process moved into it belongs to that session as logind sees it. Root's tests
// only (the hierarchy must be writable); the processes left in it are killed and the folders
// removed when the object goes.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "brimvale/testing/test_files.hpp"

namespace brimvale::testing {

class SessionScope {
 public:
  // The unified hierarchy's mount point, from this process's mount table; none when there is none.
  static std::optional<std::filesystem::path> unified_hierarchy() {
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line)) {
      const auto dash = line.find(" - ");
      if (dash == std::string::npos || line.compare(dash + 3, 8, "cgroup2 ") != 0) continue;
      std::istringstream fields(line.substr(0, dash));
      std::string field;
      for (int i = 0; i < 5 && fields >> field; ++i) {
      }
      return std::filesystem::path(field);
    }
    return std::nullopt;
  }

  // Why a scope cannot be made here; none when it can.
  static std::optional<std::string> unavailable_reason() {
    if (::geteuid() != 0) return "making a session's cgroup scope needs root";
    if (!unified_hierarchy()) return "no cgroup2 hierarchy is mounted";
    return std::nullopt;
  }

  explicit SessionScope(const std::string& session_name) {
    const auto root = unified_hierarchy();
    if (!root) throw std::runtime_error("no cgroup2 hierarchy is mounted");
    slice_ = *root / ("brimvale-test-" + std::to_string(::getpid()) + "-" + std::to_string(next_number()) + ".slice");
    scope_ = slice_ / ("session-" + session_name + ".scope");
    std::filesystem::create_directories(scope_);
  }
  ~SessionScope() {
    // Whatever is left is killed, then the empty folders go (a cgroup folder is removed with rmdir).
    for (int round = 0; round < 200; ++round) {
      const std::string procs = file_text(scope_ / "cgroup.procs");
      if (procs.empty()) break;
      std::istringstream pids(procs);
      for (pid_t pid = 0; pids >> pid;) ::kill(pid, SIGKILL);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::rmdir(scope_.c_str());
    ::rmdir(slice_.c_str());
  }
  SessionScope(const SessionScope&) = delete;
  SessionScope& operator=(const SessionScope&) = delete;

  // Moves `pid` into the scope. Throws std::runtime_error when the kernel refuses.
  void add(pid_t pid) const {
    std::ofstream procs(scope_ / "cgroup.procs");
    procs << pid << std::flush;
    if (!procs) throw std::runtime_error("move " + std::to_string(pid) + " into " + scope_.string());
  }
  const std::filesystem::path& folder() const { return scope_; }

 private:
  static int next_number() {
    static int number = 0;
    return ++number;
  }

  std::filesystem::path slice_;
  std::filesystem::path scope_;
};

}  // namespace brimvale::testing
