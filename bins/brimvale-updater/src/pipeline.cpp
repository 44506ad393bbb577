#include "pipeline.hpp"

#include <fmt/format.h>

#include "brimvale/base/error.hpp"
#include "brimvale/conductor_client/client.hpp"
#include "brimvale/conductor_client/unicode_space.hpp"
#include "brimvale/logging/logging.hpp"
#include "brimvale/runtime/blocking_pool.hpp"
#include "downloader.hpp"
#include "installer.hpp"
#include "manifest.hpp"
#include "mode.hpp"
#include "probation.hpp"
#include "rollout.hpp"
#include "state.hpp"

namespace brimvale::updater {
namespace {

constexpr std::string_view kApprovalFlagName = "approval.flag";
constexpr std::string_view kConductorUrlValueName = "ConductorUrl";

// Writes an outcome on the iteration's record: now and the result text.
void record_outcome(const platform::Folders& folders, UpdaterState state, std::uint64_t now, std::string result) {
  state.last_check = now;
  state.last_check_result = std::move(result);
  save_state(folders, state);
}

void take_in_approval(const platform::Folders& folders) {
  std::filesystem::path flag;
  try {
    flag = updater_dir(folders) / kApprovalFlagName;
  } catch (const std::exception&) {
    return;
  }
  std::error_code ec;
  const auto flag_status = std::filesystem::symlink_status(flag, ec);
  if (ec || flag_status.type() == std::filesystem::file_type::not_found) return;
  UpdaterState state = load_state_or_default(folders);
  state.pending_install_approved = true;
  try {
    save_state(folders, state);
  } catch (const std::exception& e) {
    // The flag stays, so the next iteration records the approval again.
    BV_LOG_WARN(kServiceMainLogTarget, "could not record approval in state.json", log::display("error", own_text(std::current_exception())));
    return;
  }
  if (!std::filesystem::remove(flag, ec) || ec) {
    BV_LOG_WARN(kServiceMainLogTarget, "could not delete approval flag",
                log::display("error", ec ? ec.message() : std::string("already gone")),
                log::display("path", flag.string()));
    return;
  }
  BV_LOG_INFO(kServiceMainLogTarget, "consumed update-now approval from brimvale-host-service");
}

// After an install: arms the probation of `version` against what it replaced.
void arm_after_install(const UpdaterContext& context, std::string_view version,
                       const std::optional<std::string>& replaced) {
  std::optional<std::string> previous_path;
  try {
    previous_path = load_state(context.host->folders()).previous_msi_path;
  } catch (const std::exception&) {
  }
  arm_probation(context, version, replaced, previous_path);
}

}  // namespace

std::string pipeline_manifest_url(const std::optional<std::string>& url_override, const platform::Registry& registry) {
  if (url_override && !conductor_client::is_blank(*url_override)) return *url_override;
  std::string base(conductor_client::kDefaultConductorUrl);
  try {
    const auto value = registry.get_value(kInstallKey, kConductorUrlValueName);
    if (const std::string* text = value ? value->text() : nullptr) {
      const std::string_view trimmed = conductor_client::trim_unicode_space(*text);
      if (!trimmed.empty()) base = std::string(trimmed);
    }
  } catch (const std::exception&) {
  }
  return manifest_url(base, std::nullopt);
}

boost::asio::awaitable<void> run_update_pipeline(const PipelineEnv& env) {
  const UpdaterContext& context = *env.context;
  const platform::Folders& folders = context.host->folders();

  take_in_approval(folders);
  const UpdaterState working = load_state_or_default(folders);

  if (working.pending_install_approved && working.pending_install_version && working.pending_install_msi_path &&
      working.pending_install_sha256) {
    BV_LOG_INFO(kServiceMainLogTarget, "running approved pending install",
                log::field("version", *working.pending_install_version),
                log::display("path", *working.pending_install_msi_path));
    const std::optional<std::string> replaced = working.current_version;
    record_lifecycle_phase(folders, std::string("installing"));
    co_await run_installer(context, *working.pending_install_msi_path, *working.pending_install_version,
                           *working.pending_install_sha256);
    arm_after_install(context, *working.pending_install_version, replaced);
    UpdaterState after = load_state_or_default(folders);
    after.pending_install_version.reset();
    after.pending_install_msi_path.reset();
    after.pending_install_sha256.reset();
    after.pending_install_approved = false;
    after.last_prompted_version.reset();
    after.lifecycle_state.reset();
    save_state(folders, after);
    co_return;
  }

  const std::string url = pipeline_manifest_url(working.manifest_url_override, context.host->registry());
  std::optional<Manifest> fetched;
  try {
    fetched = co_await fetch_manifest(*context.pool, *env.client, url);
  } catch (const std::exception& e) {
    BV_LOG_WARN(kServiceMainLogTarget, "update check failed; will retry on next tick",
                log::display("error", own_text(std::current_exception())), log::field("url", url));
    record_outcome(folders, working, unix_now(context.host->clock()), fmt::format("check-failed: {}", own_text(std::current_exception())));
    co_return;
  }
  if (!fetched) {
    BV_LOG_INFO(kServiceMainLogTarget, "no update manifest available; will retry on next tick", log::field("url", url));
    record_outcome(folders, working, unix_now(context.host->clock()), "no-manifest");
    co_return;
  }
  const Manifest& manifest = *fetched;
  if (manifest.schema_version > kSupportedManifestSchema) {
    BV_LOG_WARN(kServiceMainLogTarget, "manifest schema newer than supported; refusing to install",
                log::field("got", manifest.schema_version), log::field("supported", kSupportedManifestSchema));
    record_outcome(folders, working, unix_now(context.host->clock()),
                   fmt::format("manifest schema {} > supported {}", manifest.schema_version, kSupportedManifestSchema));
    co_return;
  }

  const std::string current = working.current_version.value_or(std::string(kUpdaterVersion));
  bool newer = false;
  try {
    // The version a rollback replaced stays refused until a newer release (or a manual
    // install) moves the machine on: taking it again would install it without a probation.
    if (working.rollback_attempted && working.previous_version == manifest.latest) {
      throw Error(fmt::format("version {} was rolled back after failing probation", manifest.latest));
    }
    newer = is_upgrade(current, manifest);
  } catch (const std::exception& e) {
    BV_LOG_WARN(kServiceMainLogTarget, "is_upgrade rejected the manifest", log::display("error", own_text(std::current_exception())));
    record_outcome(folders, working, unix_now(context.host->clock()), fmt::format("rejected: {}", own_text(std::current_exception())));
    co_return;
  }
  if (!newer) {
    BV_LOG_INFO(kServiceMainLogTarget, "no upgrade needed", log::field("current", current),
                log::field("latest", manifest.latest));
    UpdaterState state = working;
    state.pending_install_approved = false;
    record_outcome(folders, state, unix_now(context.host->clock()), "no-update");
    co_return;
  }

  if (!working.pending_install_approved &&
      !rollout_gate(manifest.rollout_percent, manifest.latest, context.host->machine_guid_source())) {
    BV_LOG_INFO(kServiceMainLogTarget, "rollout gate excluded this host; will retry on next manifest update",
                log::field("current", current), log::field("latest", manifest.latest),
                log::field("rollout_percent", manifest.rollout_percent.value_or(100)));
    record_outcome(folders, working, unix_now(context.host->clock()),
                   fmt::format("rollout-excluded ({}%)", manifest.rollout_percent.value_or(100)));
    co_return;
  }

  const UpdateMode mode = resolve_update_mode(folders, context.host->registry());
  BV_LOG_INFO(kServiceMainLogTarget, "upgrade pending; resolving update_mode", log::field("current", current),
              log::field("latest", manifest.latest), log::display("effective", update_mode_name(mode)));
  if (mode == UpdateMode::Disabled) {
    record_outcome(folders, working, unix_now(context.host->clock()), "disabled");
    co_return;
  }

  BV_LOG_INFO(kServiceMainLogTarget, "downloading new version", log::field("current", current),
              log::field("latest", manifest.latest));
  record_lifecycle_phase(folders, std::string("downloading"));
  const std::filesystem::path package =
      co_await download_package(*context.pool, folders, *env.client, manifest.url, manifest.sha256, manifest.latest);

  if (mode == UpdateMode::Auto || working.pending_install_approved) {
    const std::optional<std::string> replaced = working.current_version;
    record_lifecycle_phase(folders, std::string("installing"));
    co_await run_installer(context, package, manifest.latest, manifest.sha256);
    BV_LOG_INFO(kServiceMainLogTarget, "install pipeline complete", log::field("version", manifest.latest));
    arm_after_install(context, manifest.latest, replaced);
    UpdaterState after = load_state_or_default(folders);
    if (after.pending_install_approved || after.last_prompted_version || after.rollback_attempted ||
        after.lifecycle_state) {
      after.pending_install_approved = false;
      after.last_prompted_version.reset();
      after.rollback_attempted = false;
      after.lifecycle_state.reset();
      try {
        save_state(folders, after);
      } catch (const std::exception&) {
        // Bookkeeping only: the install itself is recorded.
      }
    }
    co_return;
  }

  UpdaterState pending = load_state_or_default(folders);
  pending.last_check = unix_now(context.host->clock());
  pending.last_check_result = "pending-approval";
  pending.pending_install_version = manifest.latest;
  pending.pending_install_msi_path = package.string();
  pending.pending_install_sha256 = manifest.sha256;
  pending.pending_install_approved = false;
  pending.lifecycle_state.reset();
  save_state(folders, pending);
  BV_LOG_INFO(kServiceMainLogTarget, "manual mode: install pending approval", log::field("version", manifest.latest),
              log::display("path", package.string()));
  if (pending.last_prompted_version == manifest.latest) co_return;

  std::optional<bool> answer;
  if (env.consent) {
    try {
      auto ask = env.consent;
      std::string version = manifest.latest;
      answer = co_await context.pool->run([ask, version] { return ask(version); });
    } catch (const std::exception&) {
      answer.reset();  // a failed question is no answer
    }
  }
  UpdaterState asked = load_state_or_default(folders);
  asked.last_prompted_version = manifest.latest;
  if (!answer) {
    asked.last_prompted_version.reset();
    BV_LOG_DEBUG(kServiceMainLogTarget, "could not show consent prompt; will retry next tick");
  } else if (*answer) {
    BV_LOG_INFO(kServiceMainLogTarget, "user approved install via local prompt", log::field("version", manifest.latest));
    asked.pending_install_approved = true;
  } else {
    BV_LOG_INFO(kServiceMainLogTarget, "user declined install via local prompt; will not re-ask this version",
                log::field("version", manifest.latest));
  }
  save_state(folders, asked);
}

boost::asio::awaitable<void> poll_iteration(const PipelineEnv& env) {
  std::exception_ptr error;
  try {
    co_await run_update_pipeline(env);
  } catch (const std::exception&) {
    error = std::current_exception();
  }
  if (!error) co_return;
  // The line says why, to the innermost cause (the signed version against the announced one,
  // the check that failed); the recorded status keeps the outermost message.
  BV_LOG_WARN(kServiceMainLogTarget, "poll iteration failed", log::error_field("error", error));
  const std::string failure = own_text(error);
  const platform::Folders& folders = env.context->host->folders();
  UpdaterState state = load_state_or_default(folders);
  state.last_check = unix_now(env.context->host->clock());
  state.last_check_result = fmt::format("failed: {}", failure);
  state.lifecycle_state.reset();
  try {
    save_state(folders, state);
  } catch (const std::exception&) {
  }
}

}  // namespace brimvale::updater
