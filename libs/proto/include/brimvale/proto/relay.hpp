#pragma once
// Messages of the relay connection (plain, unsealed frames): the host sends one
// RelayRequest (RegisterHost) and reads RelayHello messages. Tagged by "type". Public keys
// and access codes are JSON arrays of byte values; UUIDs are 36-character lower-case text.
// JSON: {"type":"PeerCandidate","addr":"192.0.2.1:4433","peer_e2e_pubkey":[...32],"local_addrs":[]}.
// Values own their texts and lists. Encoders and decoders are pure functions: any thread.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "brimvale/base/json/writer.hpp"
#include "brimvale/base/uuid.hpp"
#include "brimvale/proto/debug_form.hpp"
#include "brimvale/proto/session_code.hpp"

namespace brimvale::proto {

// The relay protocol version the host announces in RegisterHost.
inline constexpr std::uint32_t kRelayProtocolVersion = 4;

// An X25519 public key: exactly 32 bytes, written as 32 decimal numbers.
using E2ePublicKey = std::array<std::uint8_t, 32>;

namespace relay_hello {
// Answers RegisterHost; `requested_was` is present when the relay assigned another code
// than the desired one.
struct HostRegistered {
  SessionCode code;
  std::optional<SessionCode> requested_was;
  bool operator==(const HostRegistered&) const = default;
};
struct WaitingForViewer {
  bool operator==(const WaitingForViewer&) const = default;
};
struct ViewerJoined {
  bool operator==(const ViewerJoined&) const = default;
};
// Only marks the viewer as connected; its key comes in the PeerCandidate that follows.
struct PeerConnected {
  bool operator==(const PeerConnected&) const = default;
};
struct ViewerInfo {
  std::optional<std::string> display_name;
  std::optional<std::string> phone;
  std::optional<std::string> avatar;  // passed on to the desk app as received
  bool operator==(const ViewerInfo&) const = default;
};
// The viewer's key (starts the key schedule) and its direct-path addresses, as socket
// address texts ("192.0.2.1:4433", "[2001:db8::1]:4433").
struct PeerCandidate {
  std::string addr;
  E2ePublicKey peer_e2e_pubkey{};
  std::vector<std::string> local_addrs;  // absent: empty; null is refused
  bool operator==(const PeerCandidate&) const = default;
};
// The relay reports a failure; the session ends.
struct Error {
  std::string message;
  bool operator==(const Error&) const = default;
};
// Catch-all: any "type" this side does not know; the host reads on.
struct Unknown {
  bool operator==(const Unknown&) const = default;
};
}  // namespace relay_hello

struct RelayHello
    : std::variant<relay_hello::HostRegistered, relay_hello::WaitingForViewer, relay_hello::ViewerJoined,
                   relay_hello::PeerConnected, relay_hello::ViewerInfo, relay_hello::PeerCandidate,
                   relay_hello::Error, relay_hello::Unknown> {
  using variant::variant;
};

namespace relay_request {
// The host's one message on every relay connection. Absent optional values are written as
// null, never left out. `password` is the pairing password: never log a RelayRequest.
struct RegisterHost {
  std::uint32_t protocol_version = kRelayProtocolVersion;
  std::optional<SessionCode> desired_code;
  std::optional<std::string> password;
  std::optional<Uuid> owner_device_id;
  E2ePublicKey e2e_pubkey{};
  std::optional<std::string> code_mode_access;  // passed through uninterpreted
  std::optional<std::string> display_name;      // the computer name
  std::vector<std::string> local_addrs;
  std::optional<std::string> host_fingerprint;  // 64 lower-case hex digits
  bool operator==(const RegisterHost&) const = default;
};
// The variants below are never sent by the host; they have an encoder all the same.
struct JoinViewer {
  std::uint32_t protocol_version = kRelayProtocolVersion;
  SessionCode code;
  std::optional<std::string> password;
  std::optional<Uuid> viewer_user_id;
  std::optional<Uuid> viewer_org_id;
  E2ePublicKey e2e_pubkey{};
  std::vector<std::string> local_addrs;
  bool operator==(const JoinViewer&) const = default;
};
struct RegisterHostWithTicket {
  std::uint32_t protocol_version = kRelayProtocolVersion;
  std::string ticket;
  E2ePublicKey e2e_pubkey{};
  std::vector<std::string> local_addrs;
  bool operator==(const RegisterHostWithTicket&) const = default;
};
struct JoinViewerWithTicket {
  std::uint32_t protocol_version = kRelayProtocolVersion;
  std::string ticket;
  E2ePublicKey e2e_pubkey{};
  std::vector<std::string> local_addrs;
  bool operator==(const JoinViewerWithTicket&) const = default;
};
struct Unknown {
  bool operator==(const Unknown&) const = default;
};
}  // namespace relay_request

struct RelayRequest
    : std::variant<relay_request::RegisterHost, relay_request::JoinViewer, relay_request::RegisterHostWithTicket,
                   relay_request::JoinViewerWithTicket, relay_request::Unknown> {
  using variant::variant;
};

// Decodes one relay frame's payload; only spaces, tabs, line feeds and carriage returns may
// follow the value. Throws json::JsonError.
RelayHello decode_relay_hello(std::string_view json);

// Compact JSON, the payload of one relay frame. Cannot fail.
std::string encode(const RelayRequest& request);

// Field writers for an object the caller has opened (a comma first when a field precedes).
// "e2e_pubkey":[32 decimal numbers]; `name`:"00112233-4455-6677-8899-aabbccddeeff" or null.
void serialize_e2e_pubkey(json::Writer& w, const E2ePublicKey& key);
void serialize_optional_id(json::Writer& w, std::string_view name, const std::optional<Uuid>& id);

// Compiled once in proto sources: a source that also sees the form's tables (through another
// header) must not instantiate it again without RelayHello's table.
extern template void append_debug_form(std::string&, const RelayHello&);

}  // namespace brimvale::proto
