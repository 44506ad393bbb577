#pragma once
// Stops the programs that the service-manager stand-in started from a test's folders. It
// starts them detached, as a service manager would, so a test that ends without stopping
// a service (the host service registers and starts the updater, for one) would leave its
// program running after the test's folders are gone.

#include <signal.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>

namespace brimvale::testing {

namespace stand_in_services_detail {

// Field 22 of /proc/<pid>/stat, the process's start time; none once it is gone or a zombie
// (one whose parent does not reap it has ended all the same).
inline std::optional<std::uint64_t> start_time_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return std::nullopt;
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  for (int i = 3; i <= 22 && fields >> field; ++i) {
    if (i == 3 && field == "Z") return std::nullopt;
    if (i == 22) return std::stoull(field);
  }
  return std::nullopt;
}

}  // namespace stand_in_services_detail

// Every "<name>.pid" record ("<pid> <start time>") below `root` whose process still runs with
// that start time gets SIGTERM, then SIGKILL if it has not ended within 5 s.
inline void stop_stand_in_services(const std::filesystem::path& root) {
  namespace detail = stand_in_services_detail;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec); !ec && it != decltype(it)();
       it.increment(ec)) {
    if (it->path().extension() != ".pid") continue;
    std::ifstream in(it->path());
    pid_t pid = 0;
    std::uint64_t start = 0;
    if (!(in >> pid >> start) || pid <= 0 || detail::start_time_of(pid) != start) continue;
    ::kill(pid, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (detail::start_time_of(pid) == start && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (detail::start_time_of(pid) == start) ::kill(pid, SIGKILL);
  }
}

}  // namespace brimvale::testing
