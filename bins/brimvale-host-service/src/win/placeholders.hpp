#pragma once
// Stand-ins for the long-lived tasks of the service body that are not built yet. Each
// task waits for shutdown and ends, so that the body's start order, shutdown watch and
// bounded joins run for real.
// Replace each one by the real operation as it lands; nothing else refers to them.

#include "win/service_body.hpp"

namespace brimvale::host_service::win::placeholder {

// The updater bootstrap: logs that there is nothing to check yet and returns.
boost::asio::awaitable<void> updater_bootstrap_task();

}  // namespace brimvale::host_service::win::placeholder
