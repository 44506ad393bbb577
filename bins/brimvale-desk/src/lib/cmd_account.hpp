#pragma once
// The account commands of the pages: sign-in, sign-up, sign-out and the conductor URL of
// this run. Each runs as a task on the desk's runtime, holds the record's lock only to copy
// or assign fields, and fails by throwing an Error whose text is what the page receives
// (a conductor error's shown text, "failed to save state: {}" or "URL is empty").
// Neither the password nor the sign-in token ever reaches a log line.

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "brimvale/conductor_client/account_records.hpp"
#include "lib/desk_context.hpp"

namespace brimvale::desk {

inline constexpr std::string_view kLoginPath = "/auth/login";
inline constexpr std::string_view kSignupPath = "/auth/signup";
inline constexpr std::string_view kLogoutPath = "/auth/logout";
// The class the sign-in client marks its requests with; no other desk client has one.
inline constexpr std::string_view kSignInClientClass = "host";

// The conductor's reply to a sign-in.
struct LoginResp {
  std::string token;  // the user's bearer token; a secret
  conductor_client::UserView user;
  conductor_client::Timestamp expires_at;  // checked, then dropped
};

// Signs the user in with the conductor of the record (class "host"), keeps the token, address
// and id in the record and state.json, then registers this machine; a failed registration is
// only a warning. A refused or unreadable sign-in changes nothing; a failed save leaves the
// user signed in in memory and registers nothing. Returns the signed-in user.
boost::asio::awaitable<conductor_client::UserView> login(DeskContext context, std::string email, std::string password);

// Creates an account; nothing is stored and nobody is signed in. Returns the new user.
boost::asio::awaitable<conductor_client::UserView> signup(DeskContext context, std::string email,
                                                          std::string password);

// Forgets the sign-in (in memory, then in state.json), then tells the conductor when there
// was a token; the conductor's answer is ignored. A failed save stops before the conductor.
boost::asio::awaitable<void> logout(DeskContext context);

// Sets the record's conductor URL (every trailing "/" removed) for the rest of this run; it
// is not written to state.json. "URL is empty" when nothing is left, and nothing changes.
boost::asio::awaitable<void> set_conductor_url(DeskContext context, std::string url);

}  // namespace brimvale::desk
