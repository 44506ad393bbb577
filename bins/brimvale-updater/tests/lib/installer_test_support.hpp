#pragma once
// A machine for the installer's tests: its folders, registry and clock, a test publisher
// trusted through the publisher file, msiexec in the system folder (a recording fake, or the
// real stand-in; never through PATH, which holds no msiexec),
// and a recorder of progress windows.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "brimvale/platform/clock.hpp"
#include "brimvale/platform/host.hpp"
#include "brimvale/runtime/runtime.hpp"
#include "brimvale/testing/temp_dir.hpp"
#include "brimvale/testing/test_files.hpp"
#include "brimvale/testing/update_package.hpp"
#include "updater_context.hpp"

namespace brimvale::updater::testing {

// Records the windows started and ended, with a running count the fake msiexec also bumps.
class RecordingProgressWindows final : public ProgressWindows {
 public:
  std::optional<ProgressWindow> spawn_progress_window(std::string_view version) override {
    std::lock_guard lock(mutex_);
    events_.push_back("spawn " + std::string(version));
    return ProgressWindow{4242, -1};
  }
  void end_progress_window(ProgressWindow window) override {
    std::lock_guard lock(mutex_);
    events_.push_back("end " + std::to_string(window.pid));
  }
  std::vector<std::string> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
};

enum class Msiexec { RecordingFake, StandIn, Missing };

class InstallerTest : public ::testing::Test {
 protected:
  brimvale::testing::TempDir temp_{"brimvale-installer"};
  std::filesystem::path root_ = temp_.path();
  std::shared_ptr<platform::ManualClock> clock_ = std::make_shared<platform::ManualClock>(
      std::chrono::steady_clock::time_point{}, std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000)));
  platform::Registry registry_ = platform::Registry::in_memory();
  brimvale::testing::TestPublisher publisher_;
  RecordingProgressWindows windows_;
  runtime::Runtime rt_{2, 2};
  std::unique_ptr<platform::Host> host_;
  UpdaterContext context_;

  std::filesystem::path fake_dir() const { return root_ / "fake-bin"; }
  std::filesystem::path record_file() const { return root_ / "msiexec-args"; }
  std::filesystem::path recorded_input_file() const { return root_ / "msiexec-args.in"; }
  std::filesystem::path exit_file() const { return root_ / "msiexec-exit"; }
  std::filesystem::path install_dir() const { return root_ / "opt"; }
  std::filesystem::path updater() const { return root_ / "programdata" / "Brimvale" / "Updater"; }
  std::filesystem::path cache() const { return updater() / "cache"; }

  void use_msiexec(Msiexec which, std::vector<std::pair<std::string, std::string>> extra_env = {}) {
    std::filesystem::create_directories(fake_dir());
    std::filesystem::create_directories(root_ / "services");
    platform::Environment env{{"BRIMVALE_INSTALL_DIR", install_dir().string()},
                              {"BRIMVALE_SERVICE_DIR", (root_ / "services").string()},
                              {"BRIMVALE_RUN_DIR", (root_ / "run").string()},
                              {"BRIMVALE_PROGRAM_DATA", (root_ / "programdata").string()},
                              {"BRIMVALE_REGISTRY", (root_ / "etc" / "registry.json").string()},
                              {"FAKE_MSIEXEC_RECORD", record_file().string()},
                              {"FAKE_MSIEXEC_EXIT_FILE", exit_file().string()},
                              {"HOME", root_.string()}};
    // The system programs the fake uses; no msiexec is on this PATH.
    env.set("PATH", "/usr/bin:/bin");
    std::filesystem::path system_dir;
    switch (which) {
      case Msiexec::RecordingFake:
        put(fake_dir() / "msiexec",
            "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$FAKE_MSIEXEC_RECORD\"\n"
            "cat > \"$FAKE_MSIEXEC_RECORD.in\"\n"
            "exit $(cat \"$FAKE_MSIEXEC_EXIT_FILE\" 2>/dev/null || echo 0)\n");
        std::filesystem::permissions(fake_dir() / "msiexec", std::filesystem::perms::owner_all);
        system_dir = fake_dir();
        break;
      case Msiexec::StandIn:
        system_dir = BRIMVALE_MSIEXEC_DIR;
        break;
      case Msiexec::Missing:
        system_dir = root_ / "empty";
        break;
    }
    for (auto& [k, v] : extra_env) env.set(k, v);
    platform::HostParts parts;
    parts.environment = env;
    parts.folders = platform::Folders::under(root_);
    parts.folders.system_dir = system_dir;
    parts.registry = registry_;
    parts.clock = clock_;
    host_ = std::make_unique<platform::Host>(std::move(parts));
    context_.host = host_.get();
    context_.pool = &rt_.blocking_pool();
    context_.progress = &windows_;
    context_.publisher_file = root_ / "etc" / "update-publisher.pem";
    publisher_.write_trust_file(context_.publisher_file);
  }

  // A signed package of `version` in the cache; returns its path.
  std::filesystem::path cached_package(const std::string& version,
                                       std::vector<brimvale::testing::PackageEntry> extra = {}) {
    auto entries = brimvale::testing::runnable_payload(version);
    entries.insert(entries.end(), extra.begin(), extra.end());
    const auto path = cache() / ("brimvale-host-" + version + ".msi");
    put(path, publisher_.sign(brimvale::testing::package_archive(version, entries)));
    return path;
  }

  static void put(const std::filesystem::path& path, const std::string& bytes) {
    brimvale::testing::put_file(path, bytes);
  }
  static std::string slurp(const std::filesystem::path& path) { return brimvale::testing::file_text(path); }
  std::vector<std::string> recorded_args() const {
    std::vector<std::string> lines;
    std::istringstream in(slurp(record_file()));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
};

}  // namespace brimvale::updater::testing
