#include "process_at_rest.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>

namespace brimvale::bench {

std::optional<std::uint64_t> status_field(const std::filesystem::path& status, const std::string& name) {
  std::ifstream in(status);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(name + ":", 0) == 0) return std::strtoull(line.c_str() + name.size() + 1, nullptr, 10);
  }
  return std::nullopt;
}

std::map<std::string, std::uint64_t> switches_by_thread(pid_t pid) {
  std::map<std::string, std::uint64_t> out;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    const auto status = task.path() / "status";
    out[name + "/" + task.path().filename().string()] =
        status_field(status, "voluntary_ctxt_switches").value_or(0) +
        status_field(status, "nonvoluntary_ctxt_switches").value_or(0);
  }
  return out;
}

std::set<std::string> files_mapped(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/maps", pid));
  std::set<std::string> files;
  for (std::string line; std::getline(in, line);) {
    const auto slash = line.find('/');
    if (slash != std::string::npos) files.insert(std::filesystem::path(line.substr(slash)).filename().string());
  }
  return files;
}

Residency residency(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/smaps", pid));
  std::map<std::string, std::uint64_t> by_file;
  Residency out;
  std::string line;
  std::string current;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    if (std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') < line.find(' ')) {
      const auto slash = line.find('/');
      current = slash == std::string::npos ? std::string() : line.substr(slash);
      continue;
    }
    if (line.rfind("Anonymous:", 0) == 0) out.anonymous_kb += std::strtoull(line.c_str() + 10, nullptr, 10);
    if (!current.empty() && line.rfind("Rss:", 0) == 0) by_file[current] += std::strtoull(line.c_str() + 4, nullptr, 10);
  }
  for (auto& [file, kb] : by_file) out.files.emplace_back(kb, std::filesystem::path(file).filename().string());
  std::sort(out.files.rbegin(), out.files.rend());
  return out;
}

Measure measure(pid_t pid, const std::map<std::string, std::uint64_t>& before,
                const std::map<std::string, std::uint64_t>& after, double seconds) {
  Measure m;
  for (const auto& [thread, count] : after) {
    const auto at = before.find(thread);
    const std::uint64_t delta = count - (at == before.end() ? 0 : std::min(at->second, count));
    m.wakeups_per_s += static_cast<double>(delta) / seconds;
    m.busiest.emplace_back(static_cast<double>(delta) / seconds, thread.substr(0, thread.find('/')));
  }
  std::sort(m.busiest.rbegin(), m.busiest.rend());
  const std::filesystem::path status = fmt::format("/proc/{}/status", pid);
  m.rss_mb = static_cast<double>(status_field(status, "VmRSS").value_or(0)) / 1024.0;
  m.anon_mb = static_cast<double>(status_field(status, "RssAnon").value_or(0)) / 1024.0;
  m.file_mb = static_cast<double>(status_field(status, "RssFile").value_or(0)) / 1024.0;
  m.files = files_mapped(pid).size();
  return m;
}

std::string busiest_threads(const Measure& m, std::size_t most, int decimals) {
  std::string top;
  for (std::size_t i = 0; i < m.busiest.size() && i < most; ++i) {
    if (m.busiest[i].first < 0.05) break;
    top += fmt::format("{}{} {:.{}f}", i ? ", " : "", m.busiest[i].second, m.busiest[i].first, decimals);
  }
  return top.empty() ? "none" : top;
}

}  // namespace brimvale::bench
