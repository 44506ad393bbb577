#pragma once
// The yardstick of the QUIC figures: TLS 1.3 over TCP on loopback, one connection, written in
// 64 KiB pieces by one thread and read by another, both in this process (as the QUIC pair is).

#include <cstdint>
#include <memory>

namespace brimvale::bench {

class TlsTcpLoopback {
 public:
  // Connects a client to a server on 127.0.0.1 and completes the handshake; the client accepts
  // only the server's own certificate. Throws brimvale::Error on failure.
  TlsTcpLoopback();
  ~TlsTcpLoopback();
  TlsTcpLoopback(const TlsTcpLoopback&) = delete;
  TlsTcpLoopback& operator=(const TlsTcpLoopback&) = delete;

  // Sends `bytes` from client to server and returns once the server has read them all.
  void transfer(std::uint64_t bytes);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace brimvale::bench
