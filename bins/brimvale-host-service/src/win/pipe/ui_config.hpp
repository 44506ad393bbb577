#pragma once
// The desk app's configuration requests: how this machine is provisioned. They work on
// state.json itself (never a copy in memory), each load-change-save under the state file's
// lock; when a request changes what the session task connects with, it bumps the
// cancel epoch or resets the code session so that the session task starts over.
//
// Each operation returns the one reply to write; none of them ends the connection. They run
// on the connection's task; provision_with_token waits for the conductor meanwhile.

#include <boost/asio/awaitable.hpp>

#include "brimvale/proto/ui.hpp"
#include "win/bootstrap/registry_bootstrap.hpp"
#include "win/pipe/ui_pipe.hpp"

namespace brimvale::runtime {
class BlockingPool;
}

namespace brimvale::host_service::win::pipe {

// The service's exchange for provision_with_token: install_exchange for `host`, saving into
// `state_file`, with the conductor's HTTP request on `pool` (`host` and `pool` must outlive
// every call).
InstallExchangeFn make_install_exchange(runtime::BlockingPool& pool, const platform::Host& host,
                                        std::shared_ptr<StateFile> state_file, ExchangeOptions options = {});

// The code_session_status reply with status error, `message`, and nothing else.
proto::UiEvent error_status_reply(std::string message);

// Stores the given identity fields (an absent one leaves the stored value), ignores
// conductor_url, host_display_name and machine_fingerprint, and bumps the epoch when the
// device credential changed. Replies pong, or the error status "load failed: {}" / "save
// failed: {}".
boost::asio::awaitable<proto::UiEvent> set_machine_config(const proto::ui_bound::SetMachineConfig& request,
                                                          UiPipeHandles& handles);

// Replies config from the stored state (the built-in conductor URL when none is stored); a
// state that cannot be loaded gives config with nothing but has_credential false.
boost::asio::awaitable<proto::UiEvent> query_config(UiPipeHandles& handles);

// Stores a new pairing password and resets the code session. A blank password is refused with
// the error status "password must not be blank" and changes nothing.
boost::asio::awaitable<proto::UiEvent> rotate_password(const proto::ui_bound::RotatePassword& request,
                                                       UiPipeHandles& handles);

// Exchanges the install token with the conductor (the request's URL without trailing "/",
// else the stored one, else the built-in one); on success resets the code session. Replies
// provision_result.
boost::asio::awaitable<proto::UiEvent> provision_with_token(const proto::ui_bound::ProvisionWithToken& request,
                                                            UiPipeHandles& handles);

// Removes state.json and resets the code session. Replies pong, or the error status
// "clear failed: {}" when the file could not be removed (the session is reset all the same).
boost::asio::awaitable<proto::UiEvent> clear_provisioning(UiPipeHandles& handles);

}  // namespace brimvale::host_service::win::pipe
