#pragma once
// A path between two QUIC peers on loopback that can die silently, as a Wi-Fi change or a NAT
// rebinding does: datagrams from a client are forwarded to a fixed target and the target's
// answers back to the client that spoke last, until freeze() is called; from then on every
// datagram, either way, is dropped without a word. Neither peer learns of it but by the silence.
//
// The client's side sees the forwarder's address as the target's; the target sees the
// forwarder's address as the client's.
//
// Threads: its coroutine runs on a strand of the executor it was built with; every member may
// be called from any thread. Destroying it closes the socket; datagrams in flight are lost.

#include <cstddef>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/udp.hpp>

namespace brimvale::testing {

class UdpForwarder {
 public:
  // Binds 127.0.0.1 on a free port and starts forwarding to `target`.
  UdpForwarder(boost::asio::any_io_executor executor, boost::asio::ip::udp::endpoint target);
  ~UdpForwarder();
  UdpForwarder(const UdpForwarder&) = delete;
  UdpForwarder& operator=(const UdpForwarder&) = delete;

  boost::asio::ip::udp::endpoint endpoint() const;
  // From now on nothing passes, either way.
  void freeze();
  // Datagrams passed on so far, both ways.
  std::size_t forwarded() const;
  // Datagrams dropped since the freeze, both ways.
  std::size_t dropped() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace brimvale::testing
