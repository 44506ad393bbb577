#pragma once
// Self-init: the code-mode request a provisioned host builds for itself from state.json and
// the conductor's relay assignment when the desk app has not asked for a session.

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "win/service_body.hpp"
#include "win/session/code_session_hub.hpp"
#include "win/state/state_file.hpp"

namespace brimvale::runtime {
class BlockingPool;
}

namespace brimvale::host_service::win::session {

// What self-init and the relay refresh use of the machine: the state file (with its lock),
// the pool that runs conductor requests, and the InsecureMode switch of the installation.
// The pointed-to objects must outlive every call.
struct ConductorAccess {
  std::shared_ptr<StateFile> state;
  runtime::BlockingPool* pool = nullptr;
  bool insecure_mode = false;
};

// Whether a stored pairing password counts as none: absent, empty or white space only.
bool is_blank_password(const std::optional<std::string>& password);

// The nine ASCII digits of `public_id_raw` (every other character dropped), or nullopt
// unless exactly nine remain.
std::optional<std::string> desired_code_from_public_id(const std::optional<std::string>& public_id_raw);

// The state's device id as a UUID; none when it is absent or no UUID.
std::optional<Uuid> stored_device_id(const ServiceState& state);

// Loads the state; for a provisioned host asks the conductor for a relay, settles the
// pairing password (the stored one, or a generated one saved under the state file's lock),
// records the assignment's policy hash in `applied_policy_hash` and returns the request.
// Nothing (after a WARN naming the step) when the state cannot be loaded, the conductor
// client cannot be made or the relay connect fails; nothing, silently, for an anonymous
// host. Never throws but for cancellation.
boost::asio::awaitable<std::optional<CodeSessionRequest>> try_self_init(ConductorAccess access,
                                                                        AppliedPolicyHash applied_policy_hash);

}  // namespace brimvale::host_service::win::session
