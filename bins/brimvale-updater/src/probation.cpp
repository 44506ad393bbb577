#include "probation.hpp"

#include <fmt/format.h>

#include "brimvale/base/error.hpp"
#include "brimvale/base/file_io.hpp"
#include "brimvale/base/json.hpp"
#include "brimvale/conductor_client/unicode_space.hpp"
#include "brimvale/logging/logging.hpp"
#include "brimvale/runtime/failure_of.hpp"
#include "downloader.hpp"
#include "installer.hpp"
#include "mode.hpp"
#include "state.hpp"

namespace brimvale::updater {
namespace {

struct LastHeartbeat {
  std::uint64_t unix_seconds = 0;
  std::optional<std::string> host_version;
};

constexpr std::string_view kConductorUrlValue = "ConductorUrl";

}  // namespace
}  // namespace brimvale::updater

namespace brimvale::json {
template <>
struct Record<updater::LastHeartbeat> {
  using T = updater::LastHeartbeat;
  static constexpr std::string_view name = "LastHeartbeat";
  static constexpr auto fields =
      std::tuple{field("unix_seconds", &T::unix_seconds), field("host_version", &T::host_version)};
};
}  // namespace brimvale::json

namespace brimvale::updater {
namespace {

std::optional<LastHeartbeat> read_last_heartbeat(const platform::Folders& folders) {
  try {
    return json::from_json<LastHeartbeat>(read_file(updater_dir(folders) / kLastHeartbeatFileName));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool enrolled(const platform::Registry& registry) {
  try {
    const auto value = registry.get_value(kInstallKey, kConductorUrlValue);
    const std::string* text = value ? value->text() : nullptr;
    return text != nullptr && !conductor_client::is_blank(*text);
  } catch (const std::exception&) {
    return false;
  }
}

void clear_probation(UpdaterState& s) {
  s.rollback_probation_version.reset();
  s.rollback_probation_start_unix.reset();
  s.rollback_target_version.reset();
  s.rollback_target_msi_path.reset();
}

}  // namespace

void arm_probation(const UpdaterContext& context, std::string_view installed,
                   const std::optional<std::string>& previous_version,
                   const std::optional<std::string>& previous_msi_path) {
  const platform::Folders& folders = context.host->folders();
  try {
    if (load_state(folders).rollback_attempted) {
      BV_LOG_DEBUG(kProbationLogTarget,
                   "rollback_attempted gate held; skipping probation arming until a future manifest update clears it");
      return;
    }
  } catch (const std::exception&) {
  }
  if (!enrolled(context.host->registry())) {
    BV_LOG_DEBUG(kProbationLogTarget, "anonymous host (no ConductorUrl); skipping probation");
    return;
  }
  if (!previous_version || !previous_msi_path) {
    BV_LOG_DEBUG(kProbationLogTarget, "no previous-version snapshot; skipping probation (nothing to roll back to)");
    return;
  }
  std::error_code ec;
  if (!std::filesystem::exists(*previous_msi_path, ec) || ec) {
    BV_LOG_WARN(kProbationLogTarget, "previous-MSI cache file missing; skipping probation",
                log::field("path", *previous_msi_path));
    return;
  }
  UpdaterState state = load_state_or_default(folders);
  state.rollback_probation_start_unix = unix_now(context.host->clock());
  state.rollback_probation_version = std::string(installed);
  state.rollback_target_version = previous_version;
  state.rollback_target_msi_path = previous_msi_path;
  state.rollback_attempted = false;
  try {
    save_state(folders, state);
  } catch (const std::exception&) {
    const Error error("save probation state", std::current_exception());
    BV_LOG_WARN(kProbationLogTarget, "could not arm post-install probation", log::error_field("error", error));
    return;
  }
  BV_LOG_INFO(kProbationLogTarget, "armed post-install probation", log::field("version", std::string(installed)),
              log::field("rollback_to", *previous_version),
              log::field("window_secs", state.rollback_probation_secs.value_or(kProbationWindowDefaultSecs)));
}

boost::asio::awaitable<void> check_probation(const UpdaterContext& context) {
  const platform::Folders& folders = context.host->folders();
  const UpdaterState at_start = load_state_or_default(folders);
  if (!at_start.rollback_probation_start_unix || !at_start.rollback_probation_version) co_return;
  const std::uint64_t now = unix_now(context.host->clock());
  const std::uint64_t window = at_start.rollback_probation_secs.value_or(kProbationWindowDefaultSecs);

  if (const auto heartbeat = read_last_heartbeat(folders)) {
    const std::uint64_t age = heartbeat->unix_seconds > now ? 0 : now - heartbeat->unix_seconds;
    if (heartbeat->host_version == at_start.rollback_probation_version && age <= kHeartbeatFreshnessLimitSecs) {
      BV_LOG_DEBUG(kProbationLogTarget, "new version heartbeated -- probation passing",
                   log::field("version", *at_start.rollback_probation_version), log::field("hb_age", age));
      UpdaterState state = load_state_or_default(folders);
      if (!state.rollback_probation_start_unix) co_return;
      clear_probation(state);
      state.rollback_attempted = false;
      try {
        save_state(folders, state);
      } catch (const std::exception&) {
        const Error error("save confirmed-stable state", std::current_exception());
        BV_LOG_WARN(kProbationLogTarget, "could not record probation-stable", log::error_field("error", error));
        co_return;
      }
      BV_LOG_INFO(kProbationLogTarget, "probation confirmed stable",
                  log::field("version", *at_start.rollback_probation_version));
      co_return;
    }
  }

  const std::uint64_t start = *at_start.rollback_probation_start_unix;
  const std::uint64_t elapsed = start > now ? 0 : now - start;
  if (elapsed < window) co_return;

  const std::optional<std::string> target_path = at_start.rollback_target_msi_path;
  const std::optional<std::string> target_version = at_start.rollback_target_version;
  BV_LOG_WARN(kProbationLogTarget, "probation window expired without a fresh heartbeat from the new version; rolling back",
              log::field("installed", *at_start.rollback_probation_version),
              log::field("rolling_back_to", target_version.value_or("")));
  {
    UpdaterState state = load_state_or_default(folders);
    clear_probation(state);
    state.rollback_attempted = true;
    try {
      save_state(folders, state);
    } catch (const std::exception&) {
      const Error error("save rollback-attempted state", std::current_exception());
      BV_LOG_WARN(kProbationLogTarget, "could not record rollback-attempted; aborting rollback",
                  log::error_field("error", error));
      co_return;
    }
  }
  if (!target_path || !target_version) {
    BV_LOG_WARN(kProbationLogTarget, "rollback fields missing despite Rollback action; nothing to do");
    co_return;
  }
  std::error_code ec;
  if (!std::filesystem::exists(*target_path, ec) || ec) {
    BV_LOG_WARN(kProbationLogTarget, "rollback MSI missing from cache; cannot roll back", log::field("path", *target_path));
    co_return;
  }
  std::string digest;
  try {
    digest = sha256_hex(read_file(*target_path));
  } catch (const std::exception& e) {
    BV_LOG_WARN(kProbationLogTarget, "rollback MSI unreadable", log::error_field("error", e),
                log::field("path", *target_path));
    co_return;
  }
  record_lifecycle_phase(folders, std::string("installing"));
  const std::exception_ptr failure =
      co_await runtime::failure_of(run_installer(context, *target_path, *target_version, digest));
  record_lifecycle_phase(folders, std::nullopt);
  if (failure) {
    BV_LOG_WARN(kProbationLogTarget, "rollback msiexec failed", log::error_field("error", failure),
                log::field("version", *target_version));
  } else {
    BV_LOG_INFO(kProbationLogTarget, "rollback installed", log::field("version", *target_version));
  }
}

}  // namespace brimvale::updater
