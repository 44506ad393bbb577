#pragma once
// A machine for the poll loop's tests: its folders under a temporary directory, an in-memory
// registry naming a fake conductor on loopback, the host's clock under the test's control,
// and the loop's runtime.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "brimvale/logging/logging.hpp"
#include "brimvale/platform/host.hpp"
#include "brimvale/runtime/runtime.hpp"
#include "brimvale/testing/fake_conductor.hpp"
#include "brimvale/testing/temp_dir.hpp"
#include "brimvale/testing/test_files.hpp"
#include "downloader.hpp"
#include "manual_loop_clock.hpp"
#include "mode.hpp"
#include "poll_loop.hpp"
#include "state.hpp"

namespace brimvale::updater::testing {

inline constexpr std::string_view kManifestPath = "/api/v1/updates/host/windows-x64.json";

// A point of the virtual steady clock, counted from its epoch.
inline std::chrono::steady_clock::time_point at(std::chrono::steady_clock::duration since_start) {
  return std::chrono::steady_clock::time_point(since_start);
}

// A consent question the test answers: the prompt blocks until answer() is called.
class ConsentGate {
 public:
  ConsentPrompt prompt() {
    return [this](std::string_view version) -> std::optional<bool> {
      std::unique_lock lock(mutex_);
      asked_.emplace_back(version);
      changed_.notify_all();
      changed_.wait(lock, [&] { return answered_; });
      return answer_;
    };
  }
  // Blocks until asked `times` times in all (a generous real-time guard: false when not).
  bool wait_asked(std::size_t times = 1) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return asked_.size() >= times; });
  }
  void answer(std::optional<bool> answer) {
    std::lock_guard lock(mutex_);
    answer_ = answer;
    answered_ = true;
    changed_.notify_all();
  }
  std::vector<std::string> asked() const {
    std::lock_guard lock(mutex_);
    return asked_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> asked_;
  bool answered_ = false;
  std::optional<bool> answer_;
};

class LoopMachine : public ::testing::Test {
 protected:
  LoopMachine() {
    platform::HostParts parts;
    parts.environment = platform::Environment{{"PATH", "/usr/bin:/bin"}, {"HOME", root_.string()}};
    parts.folders = platform::Folders::under(root_);
    parts.registry = registry_;
    parts.clock = clock_;
    host_ = std::make_unique<platform::Host>(std::move(parts));
    registry_.set_value(kInstallKey, "ConductorUrl", platform::RegValue::sz(conductor_.base_url()));
    context_.host = host_.get();
    context_.pool = &rt_.blocking_pool();
    context_.publisher_file = root_ / "etc" / "update-publisher.pem";
  }

  std::filesystem::path updater() const { return root_ / "programdata" / "Brimvale" / "Updater"; }

  // Publishes `version` as the newest release; its package is any bytes with the right digest
  // (nothing before the installer checks more).
  void publish(const std::string& version) {
    const std::string package = "package of " + version;
    brimvale::testing::ScriptedReply pkg;
    pkg.body = package;
    pkg.content_type = "application/octet-stream";
    conductor_.script("/pkg/" + version, pkg);
    brimvale::testing::ScriptedReply manifest;
    manifest.body = fmt::format(R"({{"schema_version":1,"latest":"{}","url":"{}/pkg/{}","sha256":"{}"}})", version,
                                conductor_.base_url(), version, sha256_hex(package));
    conductor_.script(std::string(kManifestPath), manifest);
  }
  // Changes state.json as the service or an administrator would: read, change, write whole.
  template <class F>
  void edit_state(F&& change) {
    UpdaterState s = load_state_or_default(host_->folders());
    change(s);
    save_state(host_->folders(), s);
  }
  UpdaterState state() const { return load_state(host_->folders()); }
  // Poll iterations so far: each fetches the manifest once.
  std::size_t polls() const {
    const auto requests = conductor_.requests();
    return static_cast<std::size_t>(
        std::count_if(requests.begin(), requests.end(), [](const auto& r) { return r.path == kManifestPath; }));
  }
  std::size_t lines_with(std::string_view text) const {
    const auto lines = logs_->lines();
    return static_cast<std::size_t>(std::count_if(
        lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; }));
  }
  // The lines without their time stamps.
  std::vector<std::string> untimed_lines() const {
    std::vector<std::string> out;
    for (const auto& line : logs_->lines()) {
      const auto z = line.find("Z ");
      out.push_back(z == std::string::npos ? line : line.substr(z + 2));
    }
    return out;
  }

  brimvale::testing::TempDir temp_{"brimvale-poll-loop"};
  std::filesystem::path root_ = temp_.path();
  brimvale::testing::FakeConductor conductor_;
  std::shared_ptr<platform::ManualClock> clock_ = std::make_shared<platform::ManualClock>(
      std::chrono::steady_clock::time_point{}, std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000)));
  ManualLoopClock time_{clock_};
  platform::Registry registry_ = platform::Registry::in_memory();
  // Every line of the process while it lives; a test that forks a process to install the
  // real logging drops it first (the child would capture its lines too).
  std::unique_ptr<log::CaptureLogs> logs_ = std::make_unique<log::CaptureLogs>(log::Filter(log::Level::Info));
  runtime::Runtime rt_{2, 2};
  std::unique_ptr<platform::Host> host_;
  UpdaterContext context_;
};

}  // namespace brimvale::updater::testing
