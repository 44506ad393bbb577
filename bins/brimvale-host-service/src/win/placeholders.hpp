#pragma once
// Stand-ins for the long-lived tasks of the service body that are not built yet. Each
// task waits for shutdown and ends, so that the body's start order, shutdown watch and
// bounded joins run for real.
// Replace each one by the real operation as it lands; nothing else refers to them.

#include "win/service_body.hpp"

namespace brimvale::host_service::win::placeholder {

boost::asio::awaitable<void> supervise_desk_app(runtime::WatchReceiver<bool> shutdown);
boost::asio::awaitable<void> headless_session_task(HeadlessSessionTaskArgs args);

}  // namespace brimvale::host_service::win::placeholder
