#include "brimvale/testing/udp_forwarder.hpp"

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace brimvale::testing {

namespace asio = boost::asio;
using udp = asio::ip::udp;

struct UdpForwarder::State {
  State(const asio::any_io_executor& executor, udp::endpoint to)
      : strand(asio::make_strand(executor)), socket(strand, udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0)),
        local(socket.local_endpoint()), target(to) {}

  asio::strand<asio::any_io_executor> strand;
  udp::socket socket;
  const udp::endpoint local;
  const udp::endpoint target;
  std::optional<udp::endpoint> client;  // strand only
  std::atomic<bool> frozen{false};
  std::atomic<std::size_t> forwarded{0};
  std::atomic<std::size_t> dropped{0};
};

namespace {

asio::awaitable<void> forward_datagrams(std::shared_ptr<UdpForwarder::State> s) {
  std::array<std::uint8_t, 65536> buffer{};
  for (;;) {
    udp::endpoint from;
    auto [ec, n] = co_await s->socket.async_receive_from(asio::buffer(buffer), from,
                                                          asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted || !s->socket.is_open()) co_return;
    if (ec) continue;  // an ICMP error from a peer that went away: keep forwarding
    if (s->frozen.load()) {
      ++s->dropped;
      continue;
    }
    std::optional<udp::endpoint> to;
    if (from == s->target) {
      to = s->client;
    } else {
      s->client = from;
      to = s->target;
    }
    if (!to) continue;
    auto [send_ec, sent] = co_await s->socket.async_send_to(asio::buffer(buffer.data(), n), *to,
                                                             asio::as_tuple(asio::use_awaitable));
    (void)sent;
    if (!send_ec) ++s->forwarded;
  }
}

}  // namespace

UdpForwarder::UdpForwarder(asio::any_io_executor executor, udp::endpoint target)
    : state_(std::make_shared<State>(executor, target)) {
  asio::co_spawn(state_->strand, forward_datagrams(state_), asio::detached);
}

UdpForwarder::~UdpForwarder() {
  asio::post(state_->strand, [s = state_] {
    boost::system::error_code ignored;
    s->socket.close(ignored);
  });
}

udp::endpoint UdpForwarder::endpoint() const { return state_->local; }
void UdpForwarder::freeze() { state_->frozen.store(true); }
std::size_t UdpForwarder::forwarded() const { return state_->forwarded.load(); }
std::size_t UdpForwarder::dropped() const { return state_->dropped.load(); }

}  // namespace brimvale::testing
