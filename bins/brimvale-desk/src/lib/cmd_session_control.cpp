#include "lib/cmd_session_control.hpp"

#include <fmt/format.h>

#include <optional>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "brimvale/base/error.hpp"
#include "brimvale/base/json.hpp"
#include "brimvale/conductor_client/conductor_error.hpp"
#include "brimvale/logging/logging.hpp"
#include "brimvale/runtime/failure_of.hpp"
#include "lib/identity.hpp"
#include "service_code/ui_request.hpp"
#include "service_link/link_codec.hpp"

namespace brimvale::desk {

namespace asio = boost::asio;
namespace cc = conductor_client;

namespace {

constexpr std::string_view kStopSharingPath = "/api/v1/devices/self/stop-sharing";
// "{}": the base URL, the organisation id, the device id.
constexpr std::string_view kAdHocPasswordUrlTemplate = "{}/api/v1/orgs/{}/devices/{}/ad-hoc-password";

struct AdHocPasswordBody {
  std::string password;
};

}  // namespace
}  // namespace brimvale::desk

namespace brimvale::json {
template <>
struct Record<desk::AdHocPasswordBody> {
  using T = desk::AdHocPasswordBody;
  static constexpr std::string_view name = "AdHocPasswordBody";
  static constexpr auto fields = std::tuple{field("password", &T::password)};
};
}  // namespace brimvale::json

namespace brimvale::desk {
namespace {

// The stop exchange, step by step on a connection of its own: the service's acknowledgement
// is not judged (a refused Hello still gets the StopSession), and any one answer ends it.
asio::awaitable<void> stop_via_service(const UiPipeAddress& pipe) {
  std::optional<UiConnection> connection;
  try {
    connection.emplace(co_await open_ui_pipe(pipe));
  } catch (...) {
    rethrow_with_context("open ui pipe for StopSession");
  }
  co_await write_hello_frame(*connection, ui_hello());
  (void)co_await read_hello_ack(*connection);
  co_await write_ui_bound_frame(*connection, proto::UiBound(proto::ui_bound::StopSession{}));
  (void)co_await read_ui_event(*connection);
}

// The stop exchange within its bound: the failure's text, or nullopt when it was answered.
asio::awaitable<std::optional<std::string>> stop_via_service_within(const UiPipeAddress& pipe,
                                                                    std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer deadline(co_await asio::this_coro::executor, limit);
  auto outcome = co_await (runtime::attempt(stop_via_service(pipe)) || deadline.async_wait(asio::use_awaitable));
  if (outcome.index() != 0) {
    co_return fmt::format("no answer to StopSession within {} ms", limit.count());
  }
  if (const auto& done = std::get<0>(outcome); !done) co_return describe(done.error);
  co_return std::nullopt;
}

}  // namespace

asio::awaitable<std::string> end_session(DeskContext context, EndSessionSettings settings) {
  BV_LOG_INFO(kDeskLibLogTarget, "DIAG end_session called from page");

  if (auto failure = co_await stop_via_service_within(context.ui_pipe, settings.stop_exchange_timeout)) {
    BV_LOG_DEBUG(kDeskLibLogTarget, "stop_via_service failed (service may not be running); continuing",
                 log::display("error", *failure));
  }

  if (const std::optional<std::string> credential = context.app_state->device_credential()) {
    // A client that cannot be built fails the command before the display changes.
    const cc::ConductorClient client = desk_conductor_client(context, current_conductor_url(*context.app_state));
    std::optional<std::string> failure;
    try {
      const cc::HttpReply reply = co_await client.post_empty(std::string(kStopSharingPath), *credential);
      cc::expect_success(reply);
    } catch (const std::exception& e) {
      failure = describe(e);
    }
    if (failure) {
      BV_LOG_WARN(kDeskLibLogTarget, "stop-sharing POST failed; directory may stay green briefly",
                  log::display("error", *failure));
    }
  }

  if (context.shell) context.shell->update_connected_indicator(idle_session_snapshot());
  co_return std::string("null");
}

asio::awaitable<std::string> rotate_password(DeskContext context, std::string password,
                                             ServiceExchangeSettings settings) {
  proto::ui_bound::RotatePassword request;
  request.password = std::move(password);
  auto answer = co_await runtime::attempt(ui_request_within(context.ui_pipe, proto::UiBound(std::move(request)),
                                                            "RotatePassword", settings.reply_timeout));
  if (!answer) throw Error("rotate password via service failed: " + describe(answer.error));
  co_return std::string("null");
}

asio::awaitable<std::string> device_post_ad_hoc_password(DeskContext context, std::string password,
                                                         DeviceRequestSettings settings) {
  const DeviceRegistration device = held_device_registration(context);
  std::string url = fmt::format(fmt::runtime(kAdHocPasswordUrlTemplate), device.base_url, device.organization_id.to_string(),
                                device.device_id.to_string());
  std::string body = json::to_json(AdHocPasswordBody{std::move(password)});
  const cc::HttpReply reply =
      co_await post_device_json(context, std::move(url), device.credential, std::move(body), settings);
  if (!reply.is_success()) {
    throw Error(
        fmt::format("ad-hoc password push failed ({}): {}", cc::status_text(reply.status), refused_reply_text(reply)));
  }
  co_return std::string("null");
}

}  // namespace brimvale::desk
