#pragma once
// A runtime and a fake conductor for the client tests.

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <optional>
#include <string>

#include "brimvale/conductor_client/client.hpp"
#include "brimvale/runtime/runtime.hpp"
#include "brimvale/testing/fake_conductor.hpp"

namespace brimvale::conductor_client::testing {

using brimvale::testing::FakeConductor;
using brimvale::testing::RecordedRequest;
using brimvale::testing::ScriptedReply;

inline constexpr const char* kRelayBody =
    R"({"relay_addr":"relay.example:4433","ticket":"t-1","expires_at":"2026-01-31T08:15:02Z"})";

inline ScriptedReply reply(int status, std::string body) {
  ScriptedReply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

class ClientTest : public ::testing::Test {
 protected:
  template <class T>
  T run(boost::asio::awaitable<T> main) {
    return rt_.block_on(std::move(main));
  }

  ConductorClient client(const std::string& base_url, ClientOptions options = {}) {
    return ConductorClient::create(base_url, rt_.blocking_pool(), std::move(options));
  }

  // Runs the call and returns the ConductorError it fails with (a test failure if none).
  template <class T>
  std::optional<ConductorError> failure_of(std::function<boost::asio::awaitable<T>()> call) {
    try {
      run(call());
    } catch (const ConductorError& e) {
      return e;
    }
    ADD_FAILURE() << "the call succeeded";
    return std::nullopt;
  }

  runtime::Runtime rt_{2, 4};
};

}  // namespace brimvale::conductor_client::testing
