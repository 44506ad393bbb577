#include "service_code/ui_request.hpp"

#include <string>
#include <variant>

#include "brimvale/base/error.hpp"
#include "brimvale/logging/logging.hpp"
#include "brimvale/proto/debug_form.hpp"
#include "service_link/link_codec.hpp"

namespace asio = boost::asio;

namespace brimvale::desk {
namespace {

// Status and code-session status frames are pushes the service sends on every connection;
// they are never the answer to a request.
bool is_status_push(const proto::UiEvent& event) {
  return std::holds_alternative<proto::ui_event::Status>(event) ||
         std::holds_alternative<proto::ui_event::CodeSessionStatus>(event);
}

}  // namespace

asio::awaitable<proto::UiEvent> ui_request(const UiPipeAddress& pipe, const proto::UiBound& request) {
  std::optional<UiConnection> connection;
  try {
    connection.emplace(co_await open_ui_pipe(pipe));
  } catch (...) {
    rethrow_with_context("open ui pipe");
  }
  const auto ack = co_await exchange_hello(*connection);
  if (!std::holds_alternative<proto::hello_ack::Ok>(ack)) {
    throw Error("handshake rejected: " + hello_ack_debug_text(ack));
  }
  co_await write_ui_bound_frame(*connection, request);
  for (int read = 0; read < kUiReplyReadsMax; ++read) {
    auto event = co_await read_ui_event(*connection);
    if (!is_status_push(event)) co_return event;
  }
  throw Error("no reply to UI request after skipping snapshot pushes");
}

asio::awaitable<void> delegate_code_session(const UiPipeAddress& pipe, proto::ui_bound::StartCodeSession request) {
  std::optional<UiConnection> connection;
  try {
    connection.emplace(co_await open_ui_pipe(pipe));
  } catch (...) {
    rethrow_with_context("open ui pipe (" + std::string(kUiPipeName) + ")");
  }
  const auto ack = co_await exchange_hello(*connection);
  if (!std::holds_alternative<proto::hello_ack::Ok>(ack)) {
    throw Error("service handshake rejected: " + hello_ack_debug_text(ack));
  }
  BV_LOG_INFO(kServiceCodeLogTarget, "DIAG brimvale-desk: sending StartCodeSession",
              log::display("desired_code", proto::debug_form(request.desired_code)),
              log::field("pw_len", request.password.size()), log::field("relay_addr", request.relay_addr),
              log::display("rotate_password_on_disconnect", proto::debug_form(request.rotate_password_on_disconnect)),
              log::display("rotate_code_on_disconnect", proto::debug_form(request.rotate_code_on_disconnect)));
  co_await write_ui_bound_frame(*connection, proto::UiBound(std::move(request)));
  BV_LOG_INFO(kServiceCodeLogTarget, "delegated code-mode session to brimvale-host-service (fire-and-forget)");
  // From here on the session is the service's: the acknowledgement is only logged, and the
  // status reflector shows how the session goes.
  try {
    for (int read = 0; read < kUiReplyReadsMax; ++read) {
      auto event = co_await read_ui_event(*connection);
      if (is_status_push(event)) continue;
      BV_LOG_INFO(kServiceCodeLogTarget, "StartCodeSession acknowledged by brimvale-host-service",
                  log::display("other", ui_event_debug_text(event)));
      co_return;
    }
  } catch (const std::exception& e) {
    BV_LOG_DEBUG(kServiceCodeLogTarget, "StartCodeSession ack read failed (non-fatal); reflector still reflects status",
                 log::error_field("error", e));
  }
}

}  // namespace brimvale::desk
