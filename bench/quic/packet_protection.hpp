#pragma once
// What protecting packets costs on its own: one side seals and masks short-header packets of the
// largest datagram the connection sends, the other unmasks and opens them, with the library calls
// the QUIC stack makes for every packet (AES-128-GCM, the suite the handshake picks). No socket,
// no QUIC state: the part of the QUIC figures that no change of ours can remove.

#include <cstddef>
#include <memory>

namespace brimvale::bench {

class PacketProtection {
 public:
  PacketProtection();  // throws brimvale::Error when the cipher cannot be set up
  ~PacketProtection();
  PacketProtection(const PacketProtection&) = delete;
  PacketProtection& operator=(const PacketProtection&) = delete;

  // Protects one packet and takes the protection off again; returns the stream bytes the packet
  // carries. Throws brimvale::Error when the packet does not open.
  std::size_t round_trip();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace brimvale::bench
