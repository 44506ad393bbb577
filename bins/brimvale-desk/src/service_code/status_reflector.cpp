#include "service_code/status_reflector.hpp"

#include <optional>
#include <string>
#include <variant>

#include "brimvale/base/error.hpp"
#include "brimvale/logging/logging.hpp"
#include "service_code/ui_request.hpp"
#include "service_link/link_codec.hpp"
#include "service_link/link_loop.hpp"

namespace asio = boost::asio;

namespace brimvale::desk {
namespace {

void reflect_code_status(const DeskApp& app, const proto::ui_event::CodeSessionStatus& pushed) {
  if (pushed.rejected_code) {
    BV_LOG_WARN(kServiceCodeLogTarget, "reflector: relay reassigned desired_code",
                log::field("rejected", *pushed.rejected_code),
                log::field("assigned", pushed.code ? std::string_view(*pushed.code) : std::string_view("?")));
  }
  app.shell->update_connected_indicator(snapshot_of_code_status(pushed));
}

// One cycle: connect, hand-shake, then reflect pushes until something fails. Ends only by
// throwing.
asio::awaitable<void> status_reflector_cycle(const DeskApp& app) {
  std::optional<UiConnection> connection;
  try {
    connection.emplace(co_await open_ui_pipe(app.pipe));
  } catch (...) {
    rethrow_with_context("open ui pipe (reflector)");
  }
  const auto ack = co_await exchange_hello(*connection);
  if (!std::holds_alternative<proto::hello_ack::Ok>(ack)) {
    throw Error("reflector handshake rejected: " + hello_ack_debug_text(ack));
  }
  BV_LOG_INFO(kServiceCodeLogTarget, "status reflector connected to brimvale-host-service");
  for (;;) {
    std::optional<proto::UiEvent> event;
    try {
      event.emplace(co_await read_ui_event(*connection));
    } catch (...) {
      rethrow_with_context("reflector pipe read");
    }
    if (const auto* pushed = std::get_if<proto::ui_event::CodeSessionStatus>(&*event)) {
      reflect_code_status(app, *pushed);
    }
  }
}

}  // namespace

asio::awaitable<void> status_reflector(DeskApp app) {
  std::chrono::seconds backoff = kServiceLinkBackoffStart;
  for (;;) {
    std::string failure;
    try {
      co_await status_reflector_cycle(app);
    } catch (const std::exception& e) {
      failure = describe(e);
    }
    BV_LOG_DEBUG(kServiceCodeLogTarget, "status reflector cycle ended; will retry", log::display("error", failure));
    co_await app.sleep(backoff);
    backoff = next_service_link_backoff(backoff);
  }
}

}  // namespace brimvale::desk
