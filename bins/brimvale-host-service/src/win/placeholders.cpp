#include "win/placeholders.hpp"

#include "brimvale/logging/logging.hpp"


namespace asio = boost::asio;

namespace brimvale::host_service::win::placeholder {
namespace {

// A task that is not built yet: says so at debug level and waits for shutdown.
asio::awaitable<void> wait_for_shutdown(std::string_view task, runtime::WatchReceiver<bool>& shutdown) {
  BV_LOG_DEBUG(kShellLogTarget, "placeholder task started; waiting for shutdown", log::display("task", task));
  co_await runtime::wait_shutdown(shutdown);
  BV_LOG_DEBUG(kShellLogTarget, "placeholder task ended", log::display("task", task));
}

}  // namespace

asio::awaitable<void> supervise_desk_app(runtime::WatchReceiver<bool> shutdown) {
  co_await wait_for_shutdown("supervise_desk_app", shutdown);
}

asio::awaitable<void> headless_session_task(HeadlessSessionTaskArgs args) {
  co_await wait_for_shutdown("headless_session_task", args.shutdown);
}

}  // namespace brimvale::host_service::win::placeholder
