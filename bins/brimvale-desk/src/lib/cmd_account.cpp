#include "lib/cmd_account.hpp"

#include <optional>

#include "brimvale/base/error.hpp"
#include "brimvale/base/json.hpp"
#include "brimvale/logging/logging.hpp"
#include "device_cred/registration.hpp"
#include "lib/identity.hpp"
#include "lib/persisted_file.hpp"

namespace brimvale::desk {
namespace {

// The body of the sign-in and sign-up requests: the page's texts exactly as sent.
struct AccountCredentials {
  std::string email;
  std::string password;
};

}  // namespace
}  // namespace brimvale::desk

namespace brimvale::json {
template <>
struct Record<desk::AccountCredentials> {
  using T = desk::AccountCredentials;
  static constexpr std::string_view name = "AccountCredentials";
  static constexpr auto fields = std::tuple{field("email", &T::email), field("password", &T::password)};
};
template <>
struct Record<desk::LoginResp> {
  using T = desk::LoginResp;
  static constexpr std::string_view name = "LoginResp";
  static constexpr auto fields =
      std::tuple{field("token", &T::token), field("user", &T::user), field("expires_at", &T::expires_at)};
};
}  // namespace brimvale::json

namespace brimvale::desk {

namespace cc = conductor_client;

namespace {

// Sends the credentials to `path`. The body holds a password, so it goes only where a bearer
// credential may go (https, or plain http to this machine).
boost::asio::awaitable<cc::HttpReply> post_account_credentials(const cc::ConductorClient& client, std::string_view path,
                                                               std::string email, std::string password) {
  const std::string body = json::to_json(AccountCredentials{std::move(email), std::move(password)});
  co_return co_await client.send_json(std::string(path), std::nullopt, body, true);
}

void throw_if_save_failed(AppState& state) {
  if (auto failure = save_persisted(state)) throw Error(*failure);
}

}  // namespace

boost::asio::awaitable<cc::UserView> login(DeskContext context, std::string email, std::string password) {
  AppState& state = *context.app_state;
  const cc::ConductorClient client =
      desk_conductor_client(context, current_conductor_url(state), std::string(kSignInClientClass));
  const cc::HttpReply reply = co_await post_account_credentials(client, kLoginPath, std::move(email), std::move(password));
  LoginResp signed_in = cc::decode_reply<LoginResp>(reply);

  state.update([&](Persisted& p) {
    p.auth_token = signed_in.token;
    p.user_email = signed_in.user.email;
    p.user_id = signed_in.user.id;
  });
  throw_if_save_failed(state);

  if (auto failure = co_await register_device(context)) {
    BV_LOG_WARN(kDeskLibLogTarget, "post-login auto-register failed; start-session will retry",
                log::display("error", *failure));
  }
  co_return signed_in.user;
}

boost::asio::awaitable<cc::UserView> signup(DeskContext context, std::string email, std::string password) {
  const cc::ConductorClient client = desk_conductor_client(context, current_conductor_url(*context.app_state));
  const cc::HttpReply reply =
      co_await post_account_credentials(client, kSignupPath, std::move(email), std::move(password));
  co_return cc::decode_reply<cc::UserView>(reply);
}

boost::asio::awaitable<void> logout(DeskContext context) {
  AppState& state = *context.app_state;
  const std::optional<std::string> token = state.auth_token();
  const std::string base_url = current_conductor_url(state);
  state.update([](Persisted& p) {
    p.auth_token.reset();
    p.user_email.reset();
    p.user_id.reset();
  });
  throw_if_save_failed(state);
  if (!token) co_return;

  const cc::ConductorClient client = desk_conductor_client(context, base_url);
  try {
    const cc::HttpReply reply = co_await client.post_empty(std::string(kLogoutPath), *token);
    cc::expect_success(reply);
  } catch (const std::exception&) {
    // Signed out here whatever the conductor says; its answer changes nothing.
  }
}

boost::asio::awaitable<void> set_conductor_url(DeskContext context, std::string url) {
  while (url.ends_with('/')) url.pop_back();
  if (url.empty()) throw Error("URL is empty");
  context.app_state->update([&](Persisted& p) { p.conductor_url = url; });
  throw_if_save_failed(*context.app_state);
  co_return;
}

}  // namespace brimvale::desk
