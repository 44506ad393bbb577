#pragma once
// A private user for the desk's state and command tests: folders under a temporary directory,
// an in-memory registry, a runtime, and a responder that records the one answer of a call.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>

#include "brimvale/platform/registry.hpp"
#include "brimvale/runtime/runtime.hpp"
#include "brimvale/testing/temp_dir.hpp"
#include "brimvale/testing/test_files.hpp"
#include "lib/desk_context.hpp"
#include "lib/dispatch.hpp"

namespace brimvale::desk::testing {

// Records every answer of a call; the dispatcher must give exactly one.
class RecordingResponder final : public CommandResponder {
 public:
  void resolve(std::string json) override { add("resolve " + json); }
  void reject(std::string json) override { add("reject " + json); }

  // The first answer, waiting up to 20 s for a task command.
  std::string wait() {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, std::chrono::seconds(20), [&] { return !answers_.empty(); })) return "no answer";
    return answers_.front();
  }
  std::size_t count() const {
    std::lock_guard lock(mutex_);
    return answers_.size();
  }

 private:
  void add(std::string answer) {
    {
      std::lock_guard lock(mutex_);
      answers_.push_back(std::move(answer));
    }
    changed_.notify_all();
  }
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> answers_;
};

class DeskTest : public ::testing::Test {
 protected:
  brimvale::testing::TempDir temp_{"brimvale-desk"};
  DeskFolders folders_{temp_.path() / "roaming", temp_.path() / "local"};
  platform::Registry registry_ = platform::Registry::in_memory();
  runtime::Runtime rt_{2, 4};

  std::filesystem::path state_path() const { return temp_.path() / "roaming" / "com.brimvale.host" / "state.json"; }

  static void put(const std::filesystem::path& path, const std::string& bytes) {
    brimvale::testing::put_file(path, bytes);
  }
  static std::string slurp(const std::filesystem::path& path) { return brimvale::testing::file_text(path); }

  DeskContext context(Persisted initial = {}, platform::Environment env = platform::Environment{}) {
    DeskContext c;
    c.app_state = std::make_shared<AppState>(folders_, std::move(initial));
    c.session_state = std::make_shared<LastSessionEvent>();
    c.executor = rt_.executor();
    c.pool = &rt_.blocking_pool();
    c.machine_guid = platform::MachineGuidSource{registry_, temp_.path() / "no-machine-id"};
    c.environment = std::move(env);
    return c;
  }

  // Calls `name` through the bridge and returns its one answer.
  std::string call(const DeskContext& c, std::string_view name, std::string_view args = "{}") {
    auto responder = std::make_shared<RecordingResponder>();
    bridge_invoke(c, name, args, responder);
    std::string answer = responder->wait();
    EXPECT_EQ(responder->count(), 1u) << name;
    return answer;
  }
};

}  // namespace brimvale::desk::testing
