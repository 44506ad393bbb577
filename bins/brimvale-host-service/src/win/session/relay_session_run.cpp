#include "win/session/relay_session_run.hpp"

namespace brimvale::host_service::win::session {

boost::asio::awaitable<void> serve_paired_viewer(PairedViewerSession session) {
  // Until the viewer's writer and reader exist the paired phase only waits for shutdown.
  if (!session.shutdown.borrow()) co_await session.shutdown.changed();
}

}  // namespace brimvale::host_service::win::session
