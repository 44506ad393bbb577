#pragma once
// Host addresses offered to the relay for a direct path (the viewer may reach a host
// on its own network without the relay), and the access codes users type.

#include "brimvale/proto/session_code.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brimvale::transport {

// The longest candidate list handed to the relay.
inline constexpr std::size_t kLocalCandidateCap = 8;

// The local socket address of the session's QUIC endpoint; throws when it has none.
using LocalAddressSource = std::function<boost::asio::ip::udp::endpoint()>;
// The addresses of the machine's network interfaces, in enumeration order; throws on failure.
using InterfaceAddressSource = std::function<std::vector<boost::asio::ip::address>()>;

// The unicast IPv4 and IPv6 addresses of every interface of this machine, in the
// order the system lists them. Throws Error when the enumeration fails.
std::vector<boost::asio::ip::address> system_interface_addresses();

// The endpoint's port on every interface address that a peer on another machine could
// use (no unspecified, loopback or link-local address), sorted (IPv4 first, then by
// address bytes and port), without duplicates, at most kLocalCandidateCap. Never
// fails: a failure of either source logs a warning and gives an empty list.
std::vector<boost::asio::ip::udp::endpoint> gather_local_candidates(
    const LocalAddressSource& local_address,
    const InterfaceAddressSource& interfaces = system_interface_addresses);

// The access code in a text as a user or a request gives it: the ASCII digits 0-9 are
// kept in order and everything else is dropped (spaces, dashes, letters, other
// scripts' digits); nullopt unless exactly nine remain.
std::optional<proto::SessionCode> parse_session_code(std::string_view text);

// The code for display: three groups of three joined by "-" ("123-456-789");
// "???-???-???" when the nine bytes are not valid UTF-8 text that splits there.
std::string display_session_code(const proto::SessionCode& code);

}  // namespace brimvale::transport
