// The host service program at rest, run as the service manager runs it, each instance in a
// private folder of its own. Four programs run side by side over the same time:
//   ours and the anchor (an older build given on the command line), each
//   unenrolled: no installation to provision from, nothing to do but wait; and
//   enrolled:   provisioned from the registry by the loopback conductor of testing/ (one per
//               program), measured once the first heartbeat (which carries the encoder report)
//               has been taken and the program has settled again.
// For each: wake-ups a second (voluntary and involuntary context switches of every thread,
// from /proc), resident memory at the end (anonymous, file-backed) and the number of files
// mapped; then the threads that woke most, and what holds the resident memory: the mapped files
// by resident size, and the anonymous rest.
//
// Usage: host_service_idle_bench [seconds, default 30] [anchor program]

#include <fmt/format.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "brimvale/testing/child_program.hpp"
#include "brimvale/testing/fake_conductor.hpp"
#include "brimvale/testing/temp_dir.hpp"
#include "process_at_rest.hpp"

namespace {

namespace bv = brimvale;
namespace fs = std::filesystem;
using bv::bench::files_mapped;
using bv::bench::measure;
using bv::bench::Measure;
using bv::bench::residency;
using bv::bench::Residency;
using bv::bench::switches_by_thread;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Bounds the start-up waits of a broken build only.
constexpr auto kStartLimit = 30s;
// After the start (and the first heartbeat, when enrolled) before the measured time.
constexpr auto kSettle = 3s;
constexpr const char* kHeartbeatPath = "/api/v1/devices/self/heartbeat";
constexpr const char* kMediaModule = "libbrimvale_service_media.so";

// One program at rest in a folder of its own; enrolled against a loopback conductor of its own.
class Service {
 public:
  Service(std::string label, const std::string& program, bool enrolled)
      : label_(std::move(label)), dir_("host-idle-bench") {
    if (enrolled) {
      conductor_ = std::make_unique<bv::testing::FakeConductor>();
      bv::testing::ScriptedReply exchange;
      exchange.body = R"({"device":{"id":"dev-1","public_id":"123 456 789","public_id_raw":"123456789",)"
                      R"("display_name":"PC1"},"deployment":{"id":"dep-1","name":"Main"},)"
                      R"("organization":{"id":"org-1","name":"Acme"},"credential":"cred-bench"})";
      conductor_->script("/api/v1/install/exchange", exchange);
      conductor_->script(kHeartbeatPath, bv::testing::ScriptedReply{});
      std::ofstream(dir_.path() / "registry.json")
          << R"({"HKLM\\Software\\Brimvale\\Install": {"InstallToken": {"type": "REG_SZ", "data": "tok-bench"},)"
          << R"( "ConductorUrl": {"type": "REG_SZ", "data": ")" << conductor_->base_url() << R"("}}})";
    }
    const std::map<std::string, std::string> env{
        {"BRIMVALE_PROGRAM_DATA", (dir_.path() / "data").string()},
        {"BRIMVALE_REGISTRY", (dir_.path() / "registry.json").string()},
        {"BRIMVALE_RUN_DIR", (dir_.path() / "run").string()},
        {"BRIMVALE_SERVICE_DIR", (dir_.path() / "units").string()},
        // As the service manager starts it: the service entry, logging to its file.
        {"INVOCATION_ID", "0123456789abcdef0123456789abcdef"},
    };
    // The program (and a media module beside it) in a folder of its own: no companion program
    // is found beside it, so neither instance supervises one.
    const fs::path bin = dir_.path() / "bin";
    fs::create_directories(bin);
    fs::copy_file(program, bin / fs::path(program).filename());
    const fs::path module = fs::path(program).parent_path() / kMediaModule;
    if (fs::exists(module)) fs::copy_file(module, bin / kMediaModule);
    program_ = std::make_unique<bv::testing::ChildProgram>(
        std::vector<std::string>{(bin / fs::path(program).filename()).string()}, bv::testing::ChildOptions{.env = env},
        dir_.path());
  }
  ~Service() {
    program_->signal(SIGTERM);
    if (!program_->wait(10s)) program_->signal(SIGKILL);
  }
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Waits until the service runs (its log says so) and, when enrolled, its first heartbeat came.
  void wait_ready() const {
    const auto deadline = Clock::now() + kStartLimit;
    const auto log = dir_.path() / "data" / "Brimvale" / "service.log";
    for (;;) {
      std::ifstream in(log);
      const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      const bool running = text.find("entering main loop") != std::string::npos;
      if (running && (!conductor_ || heartbeats() > 0)) return;
      if (Clock::now() > deadline) throw std::runtime_error(label_ + ": not ready in time (see " + log.string() + ")");
      std::this_thread::sleep_for(20ms);
    }
  }
  std::size_t heartbeats() const {
    std::size_t n = 0;
    for (const auto& request : conductor_->requests()) n += request.path == kHeartbeatPath ? 1 : 0;
    return n;
  }
  bool enrolled() const { return conductor_ != nullptr; }
  pid_t pid() const { return program_->pid(); }
  const std::string& label() const { return label_; }

 private:
  std::string label_;
  bv::testing::TempDir dir_;
  std::unique_ptr<bv::testing::FakeConductor> conductor_;
  std::unique_ptr<bv::testing::ChildProgram> program_;
};

void print(const std::string& label, const Measure& m) {
  fmt::print("{:<34} {:7.2f} wake-ups/s   RSS {:5.1f} MB (anonymous {:.1f}, files {:.1f})   {:3} files mapped\n",
             label, m.wakeups_per_s, m.rss_mb, m.anon_mb, m.file_mb, m.files);
  fmt::print("    busiest threads: {}\n", bv::bench::busiest_threads(m, 5, 2));
}

void print_holders(const std::string& label, pid_t pid) {
  const Residency r = residency(pid);
  std::string files;
  for (std::size_t i = 0; i < r.files.size() && i < 12; ++i) {
    files += fmt::format("{}{} {:.1f}", i ? ", " : "", r.files[i].second, static_cast<double>(r.files[i].first) / 1024.0);
  }
  std::uint64_t rest = 0;
  for (std::size_t i = 12; i < r.files.size(); ++i) rest += r.files[i].first;
  fmt::print("{}: what holds the RSS (MB): {}, {} other files {:.1f}; anonymous {:.1f}\n", label, files,
             r.files.size() > 12 ? r.files.size() - 12 : 0, static_cast<double>(rest) / 1024.0,
             static_cast<double>(r.anonymous_kb) / 1024.0);
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
  const std::optional<std::string> anchor = argc > 2 ? std::optional<std::string>(argv[2]) : std::nullopt;
  if (!anchor) fmt::print("no anchor program given: ours only\n");

  std::vector<std::unique_ptr<Service>> services;
  for (const bool enrolled : {false, true}) {
    const std::string state = enrolled ? "enrolled" : "unenrolled";
    services.push_back(std::make_unique<Service>("ours, " + state, BRIMVALE_HOST_SERVICE_BIN, enrolled));
    if (anchor) services.push_back(std::make_unique<Service>("anchor, " + state, *anchor, enrolled));
  }
  for (const auto& s : services) s->wait_ready();
  std::this_thread::sleep_for(kSettle);

  std::vector<std::map<std::string, std::uint64_t>> before;
  for (const auto& s : services) before.push_back(switches_by_thread(s->pid()));
  const auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();

  fmt::print("host service at rest, {:.1f} s (after start-up; enrolled: after the first heartbeat)\n", elapsed);
  for (std::size_t i = 0; i < services.size(); ++i) {
    print(services[i]->label(), measure(services[i]->pid(), before[i], switches_by_thread(services[i]->pid()), elapsed));
  }
  for (const auto& s : services) {
    if (s->enrolled()) fmt::print("{}: heartbeats taken {}\n", s->label(), s->heartbeats());
  }
  for (const auto& s : services) print_holders(s->label(), s->pid());
  // What the first heartbeat left behind in ours: the libraries its encoder report loaded that
  // stay when the module goes (the dynamic loader never unloads some).
  const auto unenrolled = files_mapped(services.front()->pid());
  std::string kept;
  for (const auto& s : services) {
    if (!s->enrolled() || s->label().rfind("ours", 0) != 0) continue;
    const Residency r = residency(s->pid());
    std::uint64_t kb = 0;
    for (const auto& [file_kb, file] : r.files) {
      if (unenrolled.contains(file)) continue;
      kept += fmt::format("{}{} {:.1f}", kept.empty() ? "" : ", ", file, static_cast<double>(file_kb) / 1024.0);
      kb += file_kb;
    }
    fmt::print("ours, enrolled, mapped beyond ours unenrolled: {:.1f} MB: {}\n", static_cast<double>(kb) / 1024.0,
               kept.empty() ? "none" : kept);
  }
  return 0;
}
