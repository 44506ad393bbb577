#pragma once
// Plain UDP on loopback with the batching the QUIC endpoint uses (GSO sends of full-size
// datagrams, GRO receives through recvmmsg): what the kernel alone costs per GiB of datagrams,
// the other part of the QUIC figures that no change of ours can remove.

#include <cstdint>
#include <memory>

namespace brimvale::bench {

class UdpLoopback {
 public:
  UdpLoopback();  // throws brimvale::Error when the sockets cannot be set up
  ~UdpLoopback();
  UdpLoopback(const UdpLoopback&) = delete;
  UdpLoopback& operator=(const UdpLoopback&) = delete;

  // Sends at least `bytes` of datagram payload from one thread and returns once another thread
  // has received them. A small window keeps the receive buffer from overflowing, so nothing is
  // lost; a datagram that still goes missing ends the transfer with brimvale::Error.
  void transfer(std::uint64_t bytes);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace brimvale::bench
