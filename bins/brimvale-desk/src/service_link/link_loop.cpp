#include "service_link/link_loop.hpp"

#include <algorithm>
#include <variant>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "brimvale/base/error.hpp"
#include "brimvale/base/json/writer.hpp"
#include "brimvale/logging/logging.hpp"
#include "service_link/link_codec.hpp"

namespace asio = boost::asio;

namespace brimvale::desk {
namespace {

// One cycle: connect, hand-shake, then poll until something fails. Ends only by throwing.
asio::awaitable<void> service_link_cycle(const DeskApp& app) {
  std::optional<UiConnection> connection;
  bool busy = false;
  try {
    connection.emplace(co_await open_ui_pipe(app.pipe));
  } catch (const platform::PipeError& e) {
    if (!e.busy()) rethrow_with_context("open ui pipe");
    busy = true;
  } catch (...) {
    rethrow_with_context("open ui pipe");
  }
  if (busy) {
    co_await app.sleep(kServicePipeBusyWait);
    throw Error("pipe busy");
  }
  const auto ack = co_await exchange_hello(*connection);
  if (!std::holds_alternative<proto::hello_ack::Ok>(ack)) {
    throw Error("handshake rejected: " + hello_ack_debug_text(ack));
  }
  for (;;) {
    co_await write_ui_bound_frame(*connection, proto::ui_bound::QueryStatus{});
    // One request in flight: whatever else arrives first (pushes, stray replies) is dropped.
    proto::ui_event::Status status;
    for (;;) {
      auto event = co_await read_ui_event(*connection);
      if (auto* s = std::get_if<proto::ui_event::Status>(&event)) {
        status = *s;
        break;
      }
    }
    emit_service_status(app, ServiceLinkStatus{true, status.connected_to_relay, status.paired_with_viewer,
                                               status.active_user_session});
    co_await app.sleep(kServiceStatusPollInterval);
  }
}

}  // namespace

asio::awaitable<void> link_steady_sleep(std::chrono::steady_clock::duration delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(asio::use_awaitable);
}

std::chrono::seconds next_service_link_backoff(std::chrono::seconds backoff) {
  return std::min(backoff * 2, kServiceLinkBackoffMax);
}

std::string service_status_payload(const ServiceLinkStatus& status) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("connected");
  w.boolean(status.connected);
  w.key("connected_to_relay");
  w.boolean(status.connected_to_relay);
  w.key("paired_with_viewer");
  w.boolean(status.paired_with_viewer);
  w.key("active_user_session");
  if (status.active_user_session) {
    w.u64(*status.active_user_session);
  } else {
    w.null();
  }
  w.end_object();
  return out;
}

void emit_service_status(const DeskApp& app, const ServiceLinkStatus& status) {
  try {
    app.shell->emit(kServiceStatusEvent, service_status_payload(status));
  } catch (const std::exception& e) {
    BV_LOG_WARN(kServiceLinkLogTarget, "emit service-status failed", log::error_field("error", e));
  }
}

asio::awaitable<void> service_link_loop(DeskApp app) {
  std::chrono::seconds backoff = kServiceLinkBackoffStart;
  for (;;) {
    emit_service_status(app, ServiceLinkStatus{});
    std::string failure;
    try {
      co_await service_link_cycle(app);
    } catch (const std::exception& e) {
      failure = describe(e);
    }
    BV_LOG_DEBUG(kServiceLinkLogTarget, "service link cycle failed; will retry", log::display("error", failure));
    co_await app.sleep(backoff);
    backoff = next_service_link_backoff(backoff);
  }
}

}  // namespace brimvale::desk
