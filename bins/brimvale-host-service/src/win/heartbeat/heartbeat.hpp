#pragma once
// The heartbeat: every 30 seconds (the first beat at once) it loads state.json and, when the
// host holds a device credential, reports to the conductor (version, updater summary, encoder
// report until delivered once, computer name, applied policy hash) and applies the reply:
// the updater's files, the policy re-init through the cancel epoch, diagnostics uploads, and
// the switch to anonymous when the conductor refuses the credential. It also restarts an
// updater service that is registered but stopped, one run at a time.
//
// Runs on the service's runtime until shutdown; never ends on an error. Beats never overlap;
// shutdown is seen only between beats.

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "brimvale/base/json/content.hpp"
#include "brimvale/conductor_client/client.hpp"
#include "brimvale/platform/clock.hpp"
#include "brimvale/platform/folders.hpp"
#include "brimvale/runtime/clock.hpp"
#include "brimvale/runtime/watch.hpp"
#include "win/heartbeat/diagnostics.hpp"
#include "win/heartbeat/encoder_report.hpp"
#include "win/service_body.hpp"
#include "win/state/state_file.hpp"

namespace brimvale::runtime {
class BlockingPool;
}

namespace brimvale::host_service::heartbeat {

inline constexpr std::string_view kHeartbeatLogTarget = "brimvale_host_service::win::heartbeat";
inline constexpr std::chrono::seconds kHeartbeatPeriod{30};
// At the task's end, the longest wait for the jobs its beats started (a self-heal, a diagnostics
// upload) once they are stopped: well within the service's bound for the task's own end.
inline constexpr std::chrono::seconds kHeartbeatJobsStopBound{1};

// What the heartbeat uses besides the body's handles. Everything given must outlive the task.
struct HeartbeatOptions {
  std::shared_ptr<StateFile> state;
  runtime::BlockingPool* pool = nullptr;  // the conductor requests and the encoder job
  platform::Folders folders;              // the updater's files
  const platform::Clock* clock = nullptr;  // the ticks (steady) and the files' time stamps (system)
  runtime::SleepFor sleep;                 // the waits for the next tick, measured on `clock`
  conductor_client::ClientOptions client_options;
  std::string host_version;
  // Whether the updater service runs: nullopt when the service manager cannot tell
  // (not registered included). Blocking, short.
  std::function<std::optional<bool>()> query_updater_service_running;
  // The updater bootstrap run by the self-heal; never fails.
  std::function<boost::asio::awaitable<void>()> updater_bootstrap_task;
  std::function<std::optional<std::string>()> read_computer_name;
  // The encoder diagnostics report; blocking, run on the pool at most once. A throw is a failed
  // job.
  std::function<EncoderDiagnostics()> collect_encoder_diagnostics;
  // One diagnostics upload; the heartbeat runs it as a task of its own and does not await it.
  std::function<boost::asio::awaitable<void>(DiagnosticsUploadArgs)> upload_diagnostics;
};

boost::asio::awaitable<void> heartbeat_task(win::HeartbeatArgs args, HeartbeatOptions options);

// The request body: compact JSON, every object's members in ascending byte order.
std::string heartbeat_body(std::string_view host_version, const std::optional<json::Content>& updater_status,
                           const std::optional<json::Content>& encoder_diag,
                           const std::optional<std::string>& display_name,
                           const std::optional<std::string>& applied_policy_hash);

// Compares the applied policy hash with the conductor's and bumps `cancel_epoch` when the
// session must re-initialise (never while a viewer is paired).
void reconcile_policy_hash(std::uint64_t tick, const std::optional<std::string>& applied,
                           const std::optional<std::string>& current,
                           const runtime::WatchReceiver<win::HostStatus>& status,
                           runtime::WatchSender<std::uint64_t>& cancel_epoch);

// The conductor refused `rejected_credential`: under the state file's lock, when state.json
// still holds that credential, removes the device identity, marks the host decommissioned,
// saves, then bumps `cancel_epoch`. A credential changed meanwhile is kept and nothing is
// bumped. Failures are logged.
boost::asio::awaitable<void> turn_anonymous(StateFile& state, const std::string& rejected_credential,
                                            runtime::WatchSender<std::uint64_t>& cancel_epoch);

// The service's heartbeat options on `host`: the system clock and steady timer, the state file
// shared with the other tasks, the service manager's view of the updater service.
HeartbeatOptions service_heartbeat_options(const platform::Host& host, runtime::BlockingPool& pool,
                                           std::shared_ptr<StateFile> state,
                                           std::function<boost::asio::awaitable<void>()> updater_bootstrap_task);

}  // namespace brimvale::host_service::heartbeat
