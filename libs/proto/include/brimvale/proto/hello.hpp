#pragma once
// The opening handshake of the ui and agent pipes: the client's Hello and the service's
// single HelloAck reply. Both are tagged by "kind" (snake_case); neither has a catch-all.
//
//   {"kind":"ui","protocol_version":5}
//   {"kind":"agent","protocol_version":5,"session_id":1}
//   {"kind":"ok"}  {"kind":"version_mismatch","service_version":5}  {"kind":"rejected","reason":"..."}
//
// Encode with json::to_json, decode one frame body with json::from_json<Hello> /
// json::from_json<HelloAck> (blanks may follow the value; any failure is a json::JsonError).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "brimvale/base/json/codec.hpp"

namespace brimvale::proto {

// The local protocol version that the service, the desk app and the capture agent speak.
inline constexpr std::uint32_t PIPE_PROTOCOL_VERSION = 5;

namespace hello {
struct Agent {
  std::uint32_t protocol_version = 0;
  // The agent's Windows session; 4,294,967,295 when it cannot tell.
  std::uint32_t session_id = 0;
  bool operator==(const Agent&) const = default;
};
struct Ui {
  std::uint32_t protocol_version = 0;
  bool operator==(const Ui&) const = default;
};
}  // namespace hello

struct Hello : std::variant<hello::Agent, hello::Ui> {
  using variant::variant;
};

namespace hello_ack {
struct Ok {
  bool operator==(const Ok&) const = default;
};
struct VersionMismatch {
  std::uint32_t service_version = 0;
  bool operator==(const VersionMismatch&) const = default;
};
struct Rejected {
  std::string reason;
  bool operator==(const Rejected&) const = default;
};
}  // namespace hello_ack

struct HelloAck : std::variant<hello_ack::Ok, hello_ack::VersionMismatch, hello_ack::Rejected> {
  using variant::variant;
};

// The pipe a Hello arrived on.
enum class LocalPipe { Ui, Agent };

// The service's answer to a Hello on one pipe.
struct HelloDecision {
  HelloAck reply;
  // The handshake's failure, where the pipe names one (the agent pipe); the service logs it.
  std::optional<std::string> error;

  bool accepted() const { return std::holds_alternative<hello_ack::Ok>(reply); }
};

// Decides the reply to `received` on `pipe`: ok for the pipe's own variant at
// PIPE_PROTOCOL_VERSION, version_mismatch for another version, rejected for the other
// pipe's variant. Pure; never fails. After any reply but ok the caller closes the connection.
HelloDecision decide_hello(LocalPipe pipe, const Hello& received);

// Reads the "kind" value of a Hello from JSON text: "agent" gives 0, "ui" gives 1; any other
// text fails as an unknown variant listing both, a non-string as invalid type.
std::size_t deserialize_hello_tag(json::TextReader& reader);

}  // namespace brimvale::proto

namespace brimvale::json {

template <>
struct Record<proto::hello::Agent> {
  static constexpr std::string_view name = "Agent";
  static constexpr auto fields = std::tuple{field("protocol_version", &proto::hello::Agent::protocol_version),
                                            field("session_id", &proto::hello::Agent::session_id)};
};
template <>
struct Record<proto::hello::Ui> {
  static constexpr std::string_view name = "Ui";
  static constexpr auto fields = std::tuple{field("protocol_version", &proto::hello::Ui::protocol_version)};
};
template <>
struct Enum<proto::Hello> {
  static constexpr std::string_view name = "Hello";
  static constexpr TagStyle style = TagStyle::Internal;
  static constexpr std::string_view tag_key = "kind";
  static constexpr std::array<std::string_view, 2> names{"agent", "ui"};
};

template <>
struct Record<proto::hello_ack::VersionMismatch> {
  static constexpr std::string_view name = "VersionMismatch";
  static constexpr auto fields =
      std::tuple{field("service_version", &proto::hello_ack::VersionMismatch::service_version)};
};
template <>
struct Record<proto::hello_ack::Rejected> {
  static constexpr std::string_view name = "Rejected";
  static constexpr auto fields = std::tuple{field("reason", &proto::hello_ack::Rejected::reason)};
};
template <>
struct Enum<proto::HelloAck> {
  static constexpr std::string_view name = "HelloAck";
  static constexpr TagStyle style = TagStyle::Internal;
  static constexpr std::string_view tag_key = "kind";
  static constexpr std::array<std::string_view, 3> names{"ok", "version_mismatch", "rejected"};
};

}  // namespace brimvale::json
