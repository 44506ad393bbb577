#pragma once
// Provisioning from the installation: at service start, an unprovisioned machine whose
// registry holds an install token exchanges it with the conductor for a device credential
// and identity, saved in state.json. The exchange also serves the desk app's request to
// provision with a token.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "brimvale/conductor_client/http.hpp"
#include "brimvale/platform/machine_identity.hpp"

namespace brimvale::runtime {
class BlockingPool;
}

namespace brimvale::host_service {

inline constexpr std::string_view kInstallKey = "HKLM\\Software\\Brimvale\\Install";
inline constexpr std::string_view kInstallExchangePath = "/api/v1/install/exchange";
// INSTALL_EXCHANGE_TIMEOUT: total time of the exchange request.
inline constexpr std::chrono::milliseconds kInstallExchangeTimeout{30'000};

struct InstallIdentity {
  std::string install_token;  // exactly as stored
  std::string conductor_url;  // trailing "/" removed, or the built-in default
};

struct ExchangeResult {
  std::string device_public_id_raw;
  std::string organization_name;
};

// How the exchange reaches out; the defaults are the machine's own.
struct ExchangeOptions {
  std::chrono::milliseconds total_timeout = kInstallExchangeTimeout;
  // Tests only: trust this CA file instead of the system's trust store.
  std::optional<std::filesystem::path> ca_file;
  // Allow the install token over plain http to hosts that are not loopback. nullopt: the
  // registry's InsecureMode value decides.
  std::optional<bool> insecure_mode;
  platform::MachineGuidSource guid_source = platform::MachineGuidSource::system();
};

// The install token and conductor URL of HKLM\Software\Brimvale\Install, or nullopt (the
// reason logged, except for a missing InstallToken). Short blocking registry read; never throws.
std::optional<InstallIdentity> read_install_identity();

// The InsecureMode switch of the installation: the value `InsecureMode` of
// HKLM\Software\Brimvale\Install holds the text "1". Any failure to read it means off.
// Short blocking registry read; never throws.
bool read_insecure_mode();

// Exchanges `install_token` with the conductor at `conductor_url` (trailing "/" removed):
// POST <url>/api/v1/install/exchange, no Authorization, 30 s in all. On success rewrites
// state.json under the state-file lock (the pairing password is kept) and returns the
// device's raw public id and the organisation's name. Throws Error: "install exchange
// POST {url}" (nothing came back), "install exchange returned {status}: {body}", "parse
// install exchange response", "save state after install exchange"; state.json is then
// unchanged. The HTTP request runs on `pool`, which must outlive the call.
boost::asio::awaitable<ExchangeResult> install_exchange(runtime::BlockingPool& pool, std::string conductor_url,
                                                        std::string install_token, ExchangeOptions options = {});

// Once at service start: provisions from the registry when state.json holds no credential
// and is not decommissioned. Throws only when state.json cannot be loaded (context "load
// state"); a skip or a failed exchange is logged and is success.
boost::asio::awaitable<void> run_registry_bootstrap(runtime::BlockingPool& pool, ExchangeOptions options = {});

}  // namespace brimvale::host_service
