#pragma once
// A one-shot request to the host service with a bound on the wait for its answer. The service
// answers some refusals and failures (a blank password, a state file it cannot write, a peer
// it does not privilege) with an error status, which the request passes over as a status
// push; without a bound such a request would wait for ever.

#include <chrono>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "brimvale/proto/ui.hpp"
#include "service_link/ui_pipe_client.hpp"

namespace brimvale::desk {

// The longest a command waits for the service's answer to one request.
inline constexpr std::chrono::milliseconds kServiceReplyTimeout{10'000};

struct ServiceExchangeSettings {
  std::chrono::milliseconds reply_timeout = kServiceReplyTimeout;
};

// ui_request within `limit`, connection closed either way. Throws as ui_request, or Error
// "no answer to {name} within {ms} ms" when the time runs out.
boost::asio::awaitable<proto::UiEvent> ui_request_within(const UiPipeAddress& pipe, const proto::UiBound& request,
                                                         std::string_view name, std::chrono::milliseconds limit);

}  // namespace brimvale::desk
