#pragma once
// The service link loop: for the life of the desk it keeps one connection to the host service,
// asks for the status every 2 s and tells the frontend through "service-status"; when the
// connection cannot be made or breaks it says so and tries again after a back-off of 1 s
// doubling to 15 s, never reset. Log target brimvale_desk_lib::service_link.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "service_link/desk_app.hpp"

namespace brimvale::desk {

inline constexpr std::string_view kServiceLinkLogTarget = "brimvale_desk_lib::service_link";
inline constexpr std::string_view kServiceStatusEvent = "service-status";

inline constexpr std::chrono::seconds kServiceStatusPollInterval{2};
inline constexpr std::chrono::milliseconds kServicePipeBusyWait{100};
inline constexpr std::chrono::seconds kServiceLinkBackoffStart{1};
inline constexpr std::chrono::seconds kServiceLinkBackoffMax{15};

struct ServiceLinkStatus {
  bool connected = false;
  bool connected_to_relay = false;
  bool paired_with_viewer = false;
  std::optional<std::uint32_t> active_user_session;
  bool operator==(const ServiceLinkStatus&) const = default;
};

// The back-off after a wait of `backoff`: doubled, at most 15 s. Shared by the status reflector.
std::chrono::seconds next_service_link_backoff(std::chrono::seconds backoff);

// {"connected":…,"connected_to_relay":…,"paired_with_viewer":…,"active_user_session":N|null}
std::string service_status_payload(const ServiceLinkStatus& status);

// Emits "service-status" to every window; a failure is logged (WARN "emit service-status
// failed") and otherwise ignored. Never throws.
void emit_service_status(const DeskApp& app, const ServiceLinkStatus& status);

// Runs until the process ends (or the app's sleep throws, which tests use to stop it).
boost::asio::awaitable<void> service_link_loop(DeskApp app);

}  // namespace brimvale::desk
