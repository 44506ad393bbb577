#include "brimvale/runtime/watch.hpp"

namespace brimvale::runtime {

boost::asio::awaitable<void> wait_shutdown(WatchReceiver<bool>& rx) {
  co_await rx.wait_for([](bool stop) { return stop; });
}

}  // namespace brimvale::runtime
