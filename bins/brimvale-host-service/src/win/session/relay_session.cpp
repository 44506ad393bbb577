#include "win/session/relay_session.hpp"

#include "brimvale/base/error.hpp"

namespace brimvale::host_service::win::session {

boost::asio::awaitable<std::optional<proto::SessionCode>> run_relay_session(RelaySessionArgs args, RelaySessionEnv env) {
  (void)args;
  (void)env;
  throw Error("not built yet");
  co_return std::nullopt;
}

}  // namespace brimvale::host_service::win::session
