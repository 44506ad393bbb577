#pragma once
// The heartbeat's test rig: a private Host, the fake conductor on loopback, time that moves only
// when the test says, and the platform facts the heartbeat asks about (whether the updater
// service runs, the computer name, the encoder report) set by the test.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../support/host_service_test_support.hpp"
#include "brimvale/base/json.hpp"
#include "brimvale/runtime/blocking_pool.hpp"
#include "brimvale/runtime/spawn.hpp"
#include "brimvale/testing/eventually.hpp"
#include "brimvale/testing/fake_conductor.hpp"
#include "brimvale/testing/virtual_clock.hpp"
#include "win/heartbeat/heartbeat.hpp"

namespace brimvale::host_service::heartbeat::heartbeat_testing {

using namespace std::chrono_literals;
using brimvale::testing::FakeConductor;
using brimvale::testing::ScriptedReply;

using brimvale::testing::eventually;

// A manual clock and the sleeps measured on it: each sleep ends once the clock has passed its
// deadline. pending() lists the delays being slept now.
class VirtualTime {
 public:
  const platform::ManualClock& clock() const { return *clock_; }
  runtime::SleepFor sleeper() { return time_.sleeper(); }
  std::vector<std::chrono::steady_clock::duration> pending() const { return time_.pending(); }
  // The host's clock first, so that a sleep that ends sees it moved.
  void advance(std::chrono::steady_clock::duration by) {
    clock_->advance(by);
    time_.advance(by);
  }

 private:
  std::shared_ptr<platform::ManualClock> clock_ = std::make_shared<platform::ManualClock>(
      std::chrono::steady_clock::time_point{}, std::chrono::system_clock::time_point(946684799s));
  brimvale::testing::VirtualClock time_{clock_->steady_now().time_since_epoch()};
};

// A gate a blocking job or a task can be held at until the test opens it.
class Gate {
 public:
  void open() {
    std::lock_guard lock(mutex_);
    if (!opened_) {
      opened_ = true;
      promise_.set_value();
    }
  }
  void wait() const { future_.wait(); }

 private:
  std::mutex mutex_;
  bool opened_ = false;
  std::promise<void> promise_;
  std::shared_future<void> future_ = promise_.get_future().share();
};

inline EncoderDiagnostics sample_encoder_report() {
  return EncoderDiagnostics{"libx264", false, {}, {EncoderStatus{"libx264", false, true, true, ""}}, "software",
                            false, std::nullopt};
}

// What the heartbeat asks the platform, as the test sets it; counts what it started.
struct PlatformFacts {
  std::atomic<int> updater_running{-1};  // -1 unknown, 0 stopped, 1 running
  std::atomic<int> encoder_runs{0};
  std::atomic<int> bootstrap_runs{0};
  std::atomic<int> bootstraps_done{0};
  std::shared_ptr<Gate> encoder_gate;    // when set, the encoder job waits for it
  std::shared_ptr<Gate> bootstrap_gate;  // when set, each bootstrap run waits for it
  std::optional<std::string> computer_name = "PC-TEST";
  bool encoder_fails = false;
};

class HeartbeatTest : public host_service::testing::HostServiceTest {
 protected:
  ~HeartbeatTest() override { stop(); }

  void save_state(const ServiceState& state) { state_->save(state); }
  ServiceState provisioned() const {
    ServiceState s;
    s.conductor_url = conductor_.base_url();
    s.device_credential = "cred-A";
    s.pairing_password = "pw-1";
    s.device_id = "11111111-2222-3333-4444-555555555555";
    s.device_public_id = "123456789";
    s.device_public_id_raw = "123456789";
    s.organization_id = "org";
    s.organization_name = "Org";
    s.deployment_id = "dep";
    s.deployment_name = "Dep";
    s.organization_logo_url = "https://logo/o";
    s.deployment_logo_url = "https://logo/d";
    return s;
  }

  DiagnosticsSources diagnostics_sources() {
    return DiagnosticsSources{host_.folders(), &time_.clock(), "0.7.7",
                              [facts = facts_] { return facts->computer_name; }, sample_encoder_report};
  }

  HeartbeatOptions options() {
    HeartbeatOptions o;
    o.state = state_;
    o.pool = &rt_.blocking_pool();
    o.folders = host_.folders();
    o.clock = &time_.clock();
    o.sleep = time_.sleeper();
    o.host_version = "0.7.7";
    o.query_updater_service_running = [facts = facts_]() -> std::optional<bool> {
      const int v = facts->updater_running.load();
      if (v < 0) return std::nullopt;
      return v == 1;
    };
    o.updater_bootstrap_task = [facts = facts_, pool = &rt_.blocking_pool()] { return bootstrap(facts, pool); };
    o.read_computer_name = [facts = facts_] { return facts->computer_name; };
    o.collect_encoder_diagnostics = [facts = facts_] {
      facts->encoder_runs++;
      if (facts->encoder_gate) facts->encoder_gate->wait();
      if (facts->encoder_fails) throw Error("probe crashed");
      return sample_encoder_report();
    };
    o.upload_diagnostics = [this, pool = &rt_.blocking_pool()](DiagnosticsUploadArgs args) {
      return upload_diagnostics(std::move(args), diagnostics_sources(), *pool, {});
    };
    return o;
  }

  static boost::asio::awaitable<void> bootstrap(std::shared_ptr<PlatformFacts> facts, runtime::BlockingPool* pool) {
    facts->bootstrap_runs++;
    if (auto gate = facts->bootstrap_gate) co_await pool->run([gate] { gate->wait(); });
    facts->bootstraps_done++;
  }

  void start() {
    win::HeartbeatArgs args{shutdown_rx_, hash_, status_tx_.subscribe(), cancel_tx_};
    task_.emplace(runtime::spawn(rt_.executor(), heartbeat_task(std::move(args), options())));
  }
  void stop() {
    if (!task_) return;
    shutdown_tx_.send(true);
    EXPECT_TRUE(run(task_->join_for(20s))) << "the heartbeat did not end at shutdown";
    task_.reset();
  }

  std::size_t heartbeats() const { return conductor_.requests().size(); }
  std::vector<std::string> bodies() const {
    std::vector<std::string> out;
    for (const auto& r : conductor_.requests()) {
      if (r.path == conductor_client::kHeartbeatPath) out.push_back(r.body);
    }
    return out;
  }
  std::size_t heartbeat_count() const { return bodies().size(); }
  // The task is waiting for its next tick (and for nothing else).
  bool waiting_for(std::chrono::steady_clock::duration delay) const {
    const auto p = time_.pending();
    return p.size() == 1 && p.front() == delay;
  }
  std::uint64_t epoch() const { return cancel_tx_.borrow(); }
  std::filesystem::path updater_dir() const { return brimvale_dir() / "Updater"; }

  FakeConductor conductor_;
  VirtualTime time_;
  std::shared_ptr<PlatformFacts> facts_ = std::make_shared<PlatformFacts>();
  runtime::WatchSender<bool> shutdown_tx_ = runtime::watch_channel<bool>(false).first;
  runtime::WatchReceiver<bool> shutdown_rx_ = shutdown_tx_.subscribe();
  runtime::WatchSender<win::HostStatus> status_tx_ = runtime::watch_channel<win::HostStatus>({}).first;
  runtime::WatchSender<std::uint64_t> cancel_tx_ = runtime::watch_channel<std::uint64_t>(0).first;
  win::AppliedPolicyHash hash_ = std::make_shared<win::AppliedPolicyHashCell>();
  std::optional<runtime::JoinHandle<void>> task_;
};

}  // namespace brimvale::host_service::heartbeat::heartbeat_testing
