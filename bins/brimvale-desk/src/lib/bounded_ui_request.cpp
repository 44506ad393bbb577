#include "lib/bounded_ui_request.hpp"

#include <fmt/format.h>

#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "brimvale/base/error.hpp"
#include "brimvale/runtime/failure_of.hpp"
#include "service_code/ui_request.hpp"

namespace brimvale::desk {

namespace asio = boost::asio;

asio::awaitable<proto::UiEvent> ui_request_within(const UiPipeAddress& pipe, const proto::UiBound& request,
                                                  std::string_view name, std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer deadline(co_await asio::this_coro::executor, limit);
  // The request's failure comes back as a value: a select waits for the first success.
  auto outcome =
      co_await (runtime::attempt(ui_request(pipe, request)) || deadline.async_wait(asio::use_awaitable));
  if (outcome.index() != 0) throw Error(fmt::format("no answer to {} within {} ms", name, limit.count()));
  auto& done = std::get<0>(outcome);
  if (!done) std::rethrow_exception(done.error);
  co_return std::move(*done.value);
}

}  // namespace brimvale::desk
