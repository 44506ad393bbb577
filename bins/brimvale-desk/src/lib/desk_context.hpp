#pragma once
// What the desk's commands are given besides their arguments: the shared records, the runtime
// they run on and the machine they run on.

#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "brimvale/conductor_client/client.hpp"
#include "brimvale/platform/environment.hpp"
#include "brimvale/platform/folders.hpp"
#include "brimvale/platform/machine_identity.hpp"
#include "lib/app_state.hpp"
#include "service_link/desk_app.hpp"
#include "service_link/ui_pipe_client.hpp"

namespace brimvale::runtime {
class BlockingPool;
}

namespace brimvale::desk {

inline constexpr std::string_view kDeskLibLogTarget = "brimvale_desk_lib";

struct DeskContext {
  std::shared_ptr<AppState> app_state;            // "appData"
  std::shared_ptr<LastSessionEvent> session_state;  // "sessionState"
  boost::asio::any_io_executor executor;          // task commands run here
  runtime::BlockingPool* pool = nullptr;          // conductor requests run here; outlives the commands
  platform::MachineGuidSource machine_guid{platform::Registry::in_memory()};  // for the fingerprint
  platform::Environment environment;              // GF_CONDUCTOR_URL, HOSTNAME, COMPUTERNAME
  // Settings every conductor client starts from (InsecureMode; a test CA); the class is set
  // per client.
  conductor_client::ClientOptions client_options;
  // The shell the session commands report to (update_connected_indicator); set by main.
  std::shared_ptr<DeskShell> shell;
  // The host service's ui pipe for the commands' one-shot exchanges (main sets the process's;
  // the default trusts only a root service in the default run folder).
  UiPipeAddress ui_pipe{platform::NamedPipes(platform::kDefaultRunDir), 0};
};

// A client for one command invocation: `base_url`, the context's settings and `client_class`.
// Throws ConductorError as ConductorClient::create does.
conductor_client::ConductorClient desk_conductor_client(const DeskContext& context, std::string_view base_url,
                                                        std::optional<std::string> client_class = std::nullopt);

}  // namespace brimvale::desk
