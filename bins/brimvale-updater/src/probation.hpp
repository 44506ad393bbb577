#pragma once
// The probation of a freshly installed version: it must send a fresh heartbeat carrying its
// version within the window, else the updater reinstalls the version before it, once.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "updater_context.hpp"

namespace brimvale::updater {

inline constexpr std::string_view kProbationLogTarget = "brimvale_updater::probation";
inline constexpr std::uint64_t kProbationWindowDefaultSecs = 1800;
inline constexpr std::uint64_t kHeartbeatFreshnessLimitSecs = 299;
inline constexpr std::string_view kLastHeartbeatFileName = "last_heartbeat.json";

// Starts the probation of `installed` with the version and cached package before it. Never
// throws; each refusal is logged.
void arm_probation(const UpdaterContext& context, std::string_view installed,
                   const std::optional<std::string>& previous_version,
                   const std::optional<std::string>& previous_msi_path);

// One check: confirms on a fresh heartbeat of the version under probation, waits while the
// window runs, else records the rollback attempt and reinstalls the previous package. Never
// throws.
boost::asio::awaitable<void> check_probation(const UpdaterContext& context);

}  // namespace brimvale::updater
