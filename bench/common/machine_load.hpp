#pragma once
// The machine's load, which the benches print beside every figure (other work on the machine
// moves the figures), and busy loops that load it on purpose.

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace brimvale::bench {

// The load averages over 1, 5 and 15 minutes as /proc/loadavg gives them ("5.12 4.80 3.01"),
// and the number of processors; "unknown" when it cannot be read.
std::string load_average();
// The 1-minute load average; -1 when it cannot be read.
double load_one_minute();

// `count` threads, each spinning on a core until the object goes.
class BusyLoops {
 public:
  explicit BusyLoops(int count);
  ~BusyLoops();
  BusyLoops(const BusyLoops&) = delete;
  BusyLoops& operator=(const BusyLoops&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

}  // namespace brimvale::bench
