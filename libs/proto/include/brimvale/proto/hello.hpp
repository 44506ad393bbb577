#pragma once
// The opening handshake of the ui and agent pipes: the client's Hello and the service's
// single HelloAck reply. Both are tagged by "kind" (snake_case); neither has a catch-all.
//
//   {"kind":"ui","protocol_version":5}
//   {"kind":"agent","protocol_version":5,"session_id":1}
//   {"kind":"ok"}  {"kind":"version_mismatch","service_version":5}  {"kind":"rejected","reason":"..."}
//
// Encode with encode(), decode one frame body with decode<Hello> / decode<HelloAck> (blanks
// may follow the value; any failure is a json::JsonError).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "brimvale/proto/decode.hpp"

namespace brimvale::json {
class TextReader;
}  // namespace brimvale::json

namespace brimvale::proto {

// The local protocol version that the service, the desk app and the capture agent speak.
inline constexpr std::uint32_t kPipeProtocolVersion = 5;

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
// kPipeProtocolVersion, version_mismatch for another version, rejected for the other
// pipe's variant. Pure; never fails. After any reply but ok the caller closes the connection.
HelloDecision decide_hello(LocalPipe pipe, const Hello& received);

// Reads the "kind" value of a Hello from JSON text: "agent" gives 0, "ui" gives 1; any other
// text fails as an unknown variant listing both, a non-string as invalid type.
std::size_t deserialize_hello_tag(json::TextReader& reader);

template <>
Hello decode<Hello>(std::string_view text);
template <>
HelloAck decode<HelloAck>(std::string_view text);

// Compact JSON, one frame body. Cannot fail.
std::string encode(const Hello& hello);
std::string encode(const HelloAck& ack);

}  // namespace brimvale::proto
