#include "win/heartbeat/heartbeat.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <utility>

#include "brimvale/base/error.hpp"
#include "brimvale/base/json.hpp"
#include "brimvale/logging/logging.hpp"
#include "brimvale/platform/host.hpp"
#include "brimvale/runtime/blocking_pool.hpp"
#include "brimvale/runtime/spawn.hpp"
#include "brimvale/runtime/supervisor.hpp"
#include "version.hpp"
#include "win/bootstrap/identity.hpp"
#include "win/bootstrap/registry_bootstrap.hpp"
#include "win/heartbeat/updater_files.hpp"
#include "win/service_install.hpp"
#include "win/updater_bootstrap/updater_bootstrap.hpp"
#include "win/session/session_task.hpp"

namespace asio = boost::asio;

namespace brimvale::host_service::heartbeat {
namespace {

using conductor_client::ConductorClient;
using conductor_client::ConductorError;
using conductor_client::DeviceHeartbeatResp;

// Every object member list in ascending byte order of its names, at every depth.
json::Content sorted_content(json::Content content) {
  if (auto* map = std::get_if<json::Content::Map>(&content.value)) {
    for (auto& member : *map) member.second = sorted_content(std::move(member.second));
    std::stable_sort(map->begin(), map->end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  } else if (auto* seq = std::get_if<json::Content::Seq>(&content.value)) {
    for (auto& element : *seq) element = sorted_content(std::move(element));
  }
  return content;
}


void bump(runtime::WatchSender<std::uint64_t>& cancel_epoch) {
  cancel_epoch.send_modify([](std::uint64_t& epoch) { ++epoch; });
}

// Ends when the self-heal's bootstrap run has ended, whatever happens to the heartbeat.
asio::awaitable<void> updater_self_heal(std::shared_ptr<std::atomic<bool>> running,
                                        std::function<asio::awaitable<void>()> bootstrap) {
  co_await bootstrap();
  running->store(false);
}

// What one beat learns from the machine.
struct BeatFacts {
  std::optional<json::Content> updater_status;
  std::optional<bool> updater_running;  // for the self-heal
  std::optional<std::string> display_name;
};

// The heartbeat's own state, for the life of the task.
class Beater {
 public:
  Beater(win::HeartbeatArgs& args, HeartbeatOptions& options, asio::any_io_executor ex)
      : args_(args), options_(options), jobs_(std::move(ex)) {}

  // The jobs a beat starts and nobody waits for meanwhile: the self-heal, diagnostics uploads.
  runtime::Supervisor& jobs() { return jobs_; }

  asio::awaitable<void> beat() {
    ++tick_;
    ServiceState state;
    try {
      state = options_.state->load();
    } catch (const std::exception& e) {
      BV_LOG_WARN(kHeartbeatLogTarget, "heartbeat: failed to load state.json", log::error_field("error", e));
      co_return;
    }
    if (!state.device_credential) {
      BV_LOG_DEBUG(kHeartbeatLogTarget, "heartbeat: no machine_credential, skipping");
      co_return;
    }
    const std::string credential = *state.device_credential;
    const std::string url = default_conductor_url(state.conductor_url);
    std::optional<ConductorClient> client;
    try {
      client.emplace(ConductorClient::create(url, *options_.pool, options_.client_options));
    } catch (const std::exception& e) {
      BV_LOG_WARN(kHeartbeatLogTarget, "heartbeat: client build failed", log::error_field("error", e));
      co_return;
    }

    // The file reads and the service manager's answers block: they run on the pool.
    BeatFacts facts = co_await options_.pool->run(
        [folders = options_.folders, query = options_.query_updater_service_running, name = options_.read_computer_name] {
          BeatFacts f;
          f.updater_status = read_updater_status(folders);
          if (f.updater_status) {
            if (const std::optional<bool> running = query()) {
              auto& members = std::get<json::Content::Map>(f.updater_status->value);
              members.emplace_back("updater_service_running", *running);
            }
          }
          f.updater_running = query();
          f.display_name = name();
          if (f.display_name && f.display_name->empty()) f.display_name.reset();
          return f;
        });
    start_self_heal_when_stopped(facts.updater_running);

    std::optional<std::string> applied_hash;
    if (args_.applied_policy_hash) {
      const std::lock_guard lock(args_.applied_policy_hash->mutex);
      applied_hash = args_.applied_policy_hash->value;
    }

    if (!diag_delivered_ && !diag_started_) {
      diag_started_ = true;
      try {
        const EncoderDiagnostics report = co_await options_.pool->run(options_.collect_encoder_diagnostics);
        encoder_report_ = encoder_diagnostics_content(report);
      } catch (const std::exception& e) {
        BV_LOG_WARN(kHeartbeatLogTarget, "heartbeat: encoder diagnostics compute failed",
                    log::error_field("error", e));
      }
    }
    const bool carries_report = encoder_report_.has_value() && !diag_delivered_;

    const std::string body = heartbeat_body(options_.host_version, facts.updater_status,
                                            carries_report ? encoder_report_ : std::nullopt, facts.display_name,
                                            applied_hash);
    std::optional<DeviceHeartbeatResp> reply;
    bool refused = false;
    try {
      reply = co_await client->device_heartbeat(credential, body);
    } catch (const ConductorError& e) {
      if (e.kind() == ConductorError::Kind::Status && e.status_code() == 401) {
        refused = true;
      } else {
        BV_LOG_WARN(kHeartbeatLogTarget, "heartbeat post failed", log::display("error", own_text(e)));
      }
    }
    if (refused) co_await turn_anonymous(*options_.state, credential, args_.cancel_epoch);
    if (reply) apply_reply(*reply, url, credential, applied_hash, carries_report);
  }

 private:
  void start_self_heal_when_stopped(std::optional<bool> updater_running) {
    if (updater_running != std::optional<bool>(false)) return;
    if (self_heal_running_->exchange(true)) return;  // the previous run goes on
    BV_LOG_WARN(kHeartbeatLogTarget, "updater service registered but stopped; re-running bootstrap to self-heal");
    jobs_.start_unwatched("updater self-heal", updater_self_heal(self_heal_running_, options_.updater_bootstrap_task));
  }

  void apply_reply(const DeviceHeartbeatResp& reply, const std::string& url, const std::string& credential,
                   const std::optional<std::string>& applied_hash, bool carried_report) {
    BV_LOG_DEBUG(kHeartbeatLogTarget, "heartbeat ok", log::field("url", url),
                 log::display("mode", reply.update_mode ? "Some(\"" + *reply.update_mode + "\")" : "None"),
                 log::field("pending", reply.install_pending_update));
    if (carried_report) diag_delivered_ = true;
    const auto now = options_.clock->system_now();
    try {
      write_mode_file(options_.folders, reply.update_mode);
    } catch (const std::exception& e) {
      BV_LOG_WARN(kHeartbeatLogTarget, "could not persist update_mode for brimvale-updater",
                  log::error_field("error", e));
    }
    try {
      write_last_heartbeat(options_.folders, options_.host_version, now);
    } catch (const std::exception& e) {
      BV_LOG_WARN(kHeartbeatLogTarget, "could not persist last_heartbeat timestamp", log::error_field("error", e));
    }
    if (reply.install_pending_update) {
      try {
        write_approval_flag(options_.folders, now);
        BV_LOG_DEBUG(kHeartbeatLogTarget, "wrote update-now approval flag");
      } catch (const std::exception& e) {
        BV_LOG_WARN(kHeartbeatLogTarget, "could not write approval flag for brimvale-updater",
                    log::error_field("error", e));
      }
    }
    reconcile_policy_hash(tick_, applied_hash, reply.current_policy_hash, args_.host_status, args_.cancel_epoch);
    if (reply.pending_diagnostic_request) {
      const auto& request = *reply.pending_diagnostic_request;
      // Each request its own upload, the same request again too: no record of one is kept.
      jobs_.start_unwatched("diagnostics upload " + std::to_string(++uploads_started_),
                            options_.upload_diagnostics(DiagnosticsUploadArgs{url, credential,
                                                                              request.request_id.to_string(),
                                                                              request.source}));
    }
  }

  win::HeartbeatArgs& args_;
  HeartbeatOptions& options_;
  std::uint64_t tick_ = 0;
  std::optional<json::Content> encoder_report_;
  bool diag_started_ = false;
  bool diag_delivered_ = false;
  std::shared_ptr<std::atomic<bool>> self_heal_running_ = std::make_shared<std::atomic<bool>>(false);
  std::uint64_t uploads_started_ = 0;
  runtime::Supervisor jobs_;
};

}  // namespace

std::string heartbeat_body(std::string_view host_version, const std::optional<json::Content>& updater_status,
                           const std::optional<json::Content>& encoder_diag,
                           const std::optional<std::string>& display_name,
                           const std::optional<std::string>& applied_policy_hash) {
  json::Content::Map body;
  body.emplace_back("host_version", std::string(host_version));
  if (updater_status) body.emplace_back("updater_status", *updater_status);
  if (encoder_diag) body.emplace_back("encoder_diag", *encoder_diag);
  if (display_name) body.emplace_back("display_name", *display_name);
  if (applied_policy_hash) body.emplace_back("applied_policy_hash", *applied_policy_hash);
  std::string out;
  json::Writer writer(out);
  writer.content(sorted_content(json::Content(std::move(body))));
  return out;
}

void reconcile_policy_hash(std::uint64_t tick, const std::optional<std::string>& applied,
                           const std::optional<std::string>& current,
                           const runtime::WatchReceiver<win::HostStatus>& status,
                           runtime::WatchSender<std::uint64_t>& cancel_epoch) {
  if (!applied) {
    if (current) {
      BV_LOG_DEBUG(kHeartbeatLogTarget,
                   "policy hash bootstrap: applied=None, waiting for try_self_init to populate cell (not bumping)",
                   log::field("tick", tick), log::field("current", *current));
    }
    return;
  }
  if (!current) {
    if (status.borrow().paired_with_viewer) return;  // the next beat decides again
    BV_LOG_INFO(kHeartbeatLogTarget, "conductor reports no current policy (was applied=Some); bumping cancel to clear",
                log::field("tick", tick), log::field("applied", *applied));
    bump(cancel_epoch);
    return;
  }
  if (*current == *applied) return;
  if (status.borrow().paired_with_viewer) {
    BV_LOG_INFO(kHeartbeatLogTarget, "policy hash mismatch \u2014 deferring re-init (viewer paired)",
                log::field("tick", tick), log::field("applied", *applied), log::field("current", *current));
    return;
  }
  BV_LOG_INFO(kHeartbeatLogTarget, "policy hash mismatch \u2014 bumping cancel to re-init", log::field("tick", tick),
              log::field("applied", *applied), log::field("current", *current));
  bump(cancel_epoch);
}

asio::awaitable<void> turn_anonymous(StateFile& state_file, const std::string& rejected_credential,
                                     runtime::WatchSender<std::uint64_t>& cancel_epoch) {
  BV_LOG_WARN(kHeartbeatLogTarget,
              "heartbeat got 401; credential rejected (device removed) \u2014 turning anonymous");
  {
    // Checked and changed under the lock every other writer of state.json takes, so a
    // credential stored meanwhile (the host provisioned again) is never thrown away.
    runtime::AsyncMutex::Guard guard = co_await state_file.lock().lock();
    ServiceState state;
    try {
      state = state_file.load();
    } catch (const std::exception& e) {
      BV_LOG_WARN(kHeartbeatLogTarget, "could not load state to turn anonymous after 401",
                  log::error_field("error", e));
      co_return;
    }
    if (state.device_credential != rejected_credential) {
      BV_LOG_INFO(kHeartbeatLogTarget, "device credential changed since the refused heartbeat; keeping it");
      co_return;
    }
    state.device_credential.reset();
    state.device_id.reset();
    state.device_public_id.reset();
    state.device_public_id_raw.reset();
    state.organization_id.reset();
    state.organization_name.reset();
    state.deployment_id.reset();
    state.deployment_name.reset();
    state.organization_logo_url.reset();
    state.deployment_logo_url.reset();
    state.decommissioned = true;
    try {
      state_file.save(state);
    } catch (const std::exception& e) {
      BV_LOG_WARN(kHeartbeatLogTarget, "failed to persist anonymous state after 401", log::error_field("error", e));
      co_return;
    }
  }
  bump(cancel_epoch);
}

asio::awaitable<void> heartbeat_task(win::HeartbeatArgs args, HeartbeatOptions options) {
  BV_LOG_INFO(kHeartbeatLogTarget, "heartbeat task started");
  Beater beater(args, options, co_await asio::this_coro::executor);
  auto due = options.clock->steady_now();  // the first tick at once
  for (;;) {
    const auto waited_from = options.clock->steady_now();
    if (waited_from < due) {
      if (!co_await runtime::until_shutdown(args.shutdown, options.sleep(due - waited_from))) break;
    } else if (runtime::shutdown_requested(args.shutdown)) {
      break;
    }
    // A tick that fell due during the last beat is taken now and the next one follows a whole
    // period later; missed ticks are not made up.
    const auto taken = options.clock->steady_now();
    due = waited_from > due ? taken + kHeartbeatPeriod : due + kHeartbeatPeriod;
    try {
      co_await beater.beat();
    } catch (const boost::system::system_error& e) {
      if (e.code() == asio::error::operation_aborted) throw;  // the task itself is being stopped
      BV_LOG_WARN(kHeartbeatLogTarget, "heartbeat beat failed", log::error_field("error", e));
    } catch (const std::exception& e) {
      // Whatever went wrong, the next tick tries again: the task never ends on an error.
      BV_LOG_WARN(kHeartbeatLogTarget, "heartbeat beat failed", log::error_field("error", e));
    }
  }
  BV_LOG_INFO(kHeartbeatLogTarget, "heartbeat task: shutdown");
  (void)co_await beater.jobs().stop_all_within(kHeartbeatJobsStopBound);
}

HeartbeatOptions service_heartbeat_options(const platform::Host& host, runtime::BlockingPool& pool,
                                           std::shared_ptr<StateFile> state,
                                           std::function<asio::awaitable<void>()> updater_bootstrap_task) {
  HeartbeatOptions options;
  options.state = std::move(state);
  options.pool = &pool;
  options.folders = host.folders();
  options.clock = &host.clock();
  options.sleep = runtime::steady_sleep;
  // The installation's switch for plain-http conductors, as every conductor call reads it.
  options.client_options.insecure_mode = read_insecure_mode(host.registry());
  options.host_version = std::string(kVersion);
  options.query_updater_service_running = [&host] {
    return win::updater_bootstrap::query_updater_service_running(host);
  };
  options.updater_bootstrap_task = std::move(updater_bootstrap_task);
  options.read_computer_name = [] { return read_computer_name(); };
  // Made by a helper run of the service's own program: the probe's libraries stay out of the
  // service, which would keep them mapped for good.
  options.collect_encoder_diagnostics = [&host] { return encoder_report_from_helper(host, win::current_exe()); };
  DiagnosticsSources sources{options.folders, options.clock, options.host_version, options.read_computer_name,
                             options.collect_encoder_diagnostics};
  options.upload_diagnostics = [&pool, sources, client = options.client_options](DiagnosticsUploadArgs upload) {
    return heartbeat::upload_diagnostics(std::move(upload), sources, pool, client);
  };
  return options;
}

}  // namespace brimvale::host_service::heartbeat
