#include "win/placeholders.hpp"

#include "brimvale/logging/logging.hpp"

namespace asio = boost::asio;

namespace brimvale::host_service::win::placeholder {

asio::awaitable<void> updater_bootstrap_task() {
  BV_LOG_INFO("brimvale_host_service::win::updater_bootstrap",
              "updater bootstrap placeholder: no updater service check in this build");
  co_return;
}

}  // namespace brimvale::host_service::win::placeholder
