#pragma once
// A program at rest as /proc shows it, for the idle benches: context switches by thread (its
// wake-ups), resident memory, and what holds that memory.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace brimvale::bench {

// A "Name:   value" line of a /proc status file.
std::optional<std::uint64_t> status_field(const std::filesystem::path& status, const std::string& name);

// Voluntary and involuntary context switches by thread ("name/tid"), every thread of `pid`.
std::map<std::string, std::uint64_t> switches_by_thread(pid_t pid);

// The file names of everything `pid` maps.
std::set<std::string> files_mapped(pid_t pid);

// The resident kilobytes of every mapped file, and of what no file backs.
struct Residency {
  std::vector<std::pair<std::uint64_t, std::string>> files;  // largest first
  std::uint64_t anonymous_kb = 0;                          // heap, stacks, other private memory
};
Residency residency(pid_t pid);

// Wake-ups between two readings of switches_by_thread, and resident memory now.
struct Measure {
  double wakeups_per_s = 0;
  double rss_mb = 0;
  double anon_mb = 0;  // heap, stacks and other private memory
  double file_mb = 0;  // mapped program and library pages
  std::size_t files = 0;
  std::vector<std::pair<double, std::string>> busiest;  // per second, thread name; most first
};
Measure measure(pid_t pid, const std::map<std::string, std::uint64_t>& before,
                const std::map<std::string, std::uint64_t>& after, double seconds);

// "name 1.2, name 0.4, …": the `most` busiest threads that woke at least 0.05 times a second.
std::string busiest_threads(const Measure& m, std::size_t most, int decimals);

}  // namespace brimvale::bench
