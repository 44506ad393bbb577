#pragma once
// The capture agent's end of the service's agent pipe: opening it, checking that the host
// service is what serves it, the Hello/HelloAck handshake, and the agent's framing rules for
// every JSON frame it reads or writes (also on the audio pipe).
//
// Error texts: "early eof" (the pipe ended inside or before a frame), "frame too large: {}"
// (a length word, or a body to write, above kAgentFrameMaxBytes), "json decode: {}",
// "json encode: {}", or the pipe's system error.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "brimvale/base/error.hpp"
#include "brimvale/ipc/pipe_io.hpp"
#include "brimvale/platform/named_pipe.hpp"
#include "brimvale/proto/hello.hpp"

namespace brimvale::capture_agent {

// The agent's own limit on its service and audio pipes: the largest body it writes and the
// largest length it accepts (that length itself passes).
inline constexpr std::uint32_t kAgentFrameMaxBytes = 67'108'864;
inline constexpr std::uint32_t kPipeProtocolVersion = proto::kPipeProtocolVersion;
// The pause between two attempts to open a pipe whose instances are all busy.
inline constexpr std::chrono::milliseconds kPipeBusyRetryDelay{50};
// The session id a Hello carries when the agent cannot tell its own.
inline constexpr std::uint32_t kUnknownSessionId = 0xFFFF'FFFFu;
// The account the host service runs as.
inline constexpr std::uint32_t kServiceAccountUid = 0;

// Where the agent finds the service and how it knows it.
struct ServiceEndpoint {
  platform::NamedPipes pipes;
  // Only a pipe served by this account is the service's; any other server is a squatter and
  // is refused before a byte is written to it.
  std::uint32_t service_uid = kServiceAccountUid;
  // Called before each wait on a busy pipe (for observing the retry; nothing is logged).
  std::function<void()> on_busy_retry;
};

// The session of this process as logind tells it (the session whose scope it runs in);
// kUnknownSessionId when it runs in none (a program a service started).
std::uint32_t current_session_id();

// Opens `pipe_path` as a client without waiting (PipeError as connect_named_pipe throws it)
// and refuses it, closed, with Error "pipe is served by uid {}, not the host service" unless
// its server runs as endpoint.service_uid.
platform::PipeHandle open_service_pipe(const ServiceEndpoint& endpoint, std::string_view pipe_path);

// Opens the agent pipe (waiting kPipeBusyRetryDelay between attempts while it is busy, without
// limit and silently), refuses a server that is not the service's account, sends the Hello {agent, 5, session_id} and reads the HelloAck. Returns
// the connected pipe on ok. Errors: "open {}: {} (is brimvale-host-service running?)",
// "IPC protocol version mismatch (agent={}, service={})", "service rejected agent: {}", or a
// framing error; the pipe is closed on every failure.
boost::asio::awaitable<ipc::SharedPipe> connect_and_handshake(const ServiceEndpoint& endpoint,
                                                              std::string pipe_path, std::uint32_t session_id);

// Reads one JSON frame body (at most kAgentFrameMaxBytes; the buffer grows with the bytes
// that arrive). A length word with bit 31 set is always too large.
boost::asio::awaitable<Bytes> read_agent_frame_body(ipc::PipeReader& reader);

// Reads one JSON frame and decodes it as T ("json decode: {}" on failure).
template <class T>
boost::asio::awaitable<T> read_agent_frame(ipc::PipeReader& reader) {
  const Bytes body = co_await read_agent_frame_body(reader);
  co_return ipc::decode_pipe_json<T>(body);
}

// Writes one JSON frame: the length word (bit 31 clear), then the body. Throws "frame too
// large: {}" (nothing written) for a body above kAgentFrameMaxBytes.
boost::asio::awaitable<void> write_json_frame_body(ipc::PipeWriter& writer, std::string_view body);

// Encodes `message` as compact JSON ("json encode: {}" on failure) and writes it as one frame.
template <class T>
boost::asio::awaitable<void> write_json_frame(ipc::PipeWriter& writer, const T& message) {
  std::string body;
  try {
    body = proto::encode(message);
  } catch (const std::exception& e) {
    throw Error("json encode: " + std::string(e.what()));
  }
  co_await write_json_frame_body(writer, body);
}

}  // namespace brimvale::capture_agent
