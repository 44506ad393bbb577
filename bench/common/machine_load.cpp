#include "machine_load.hpp"

#include <unistd.h>

#include <cstdint>
#include <fstream>

#include <fmt/format.h>

namespace brimvale::bench {

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  if (!(in >> one >> five >> fifteen)) return "unknown";
  return fmt::format("{} {} {} on {} processors", one, five, fifteen, ::sysconf(_SC_NPROCESSORS_ONLN));
}

double load_one_minute() {
  std::ifstream in("/proc/loadavg");
  double one = -1;
  if (!(in >> one)) return -1;
  return one;
}

BusyLoops::BusyLoops(int count) {
  for (int i = 0; i < count; ++i) {
    threads_.emplace_back([this] {
      volatile std::uint64_t spins = 0;
      while (!stop_.load(std::memory_order_relaxed)) spins = spins + 1;
    });
  }
}

BusyLoops::~BusyLoops() {
  stop_ = true;
  for (auto& thread : threads_) thread.join();
}

}  // namespace brimvale::bench
