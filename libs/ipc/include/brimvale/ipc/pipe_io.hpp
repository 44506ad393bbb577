#pragma once
// Frames on the host service's local pipes, for both ends: the service and the programs that
// connect to it (desk app, capture agent, clip bridge). A frame is a 4-byte big-endian length,
// then one compact JSON document (on the agent pipe also binary video frames, marked by bit 31
// of the length word). Limits and error texts of the ui, agent and audio pipes (the clip-bridge
// pipe has its own, given with its functions below):
//
//   "early eof"                       the other end closed inside a frame
//   "frame too large: N (raw len_buf=[7b, 22, 6b, 69] ascii="{"ki")"   announced length > 16 MiB
//   "json decode: <decoder message>"  the body is not one document of the expected type
//   "frame too large: N"              a body to write above 16 MiB (nothing written)
//   "<system text> (os error N)"      the pipe's own read or write failure
//
// A connected pipe instance is shared by a reading and a writing side (SharedPipe); each
// side is used by one task at a time, the two sides may work in different tasks at once,
// and the instance is closed when both sides are gone. Builds without NDEBUG check the
// one-task-per-side rule: a second task entering a side that is busy aborts the program with
// "pipe reading side used by two tasks at once" (or "writing") on stderr.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "brimvale/base/bytes.hpp"
#include "brimvale/base/error.hpp"
#include "brimvale/platform/named_pipe.hpp"
#include "brimvale/proto/agent_command.hpp"
#include "brimvale/proto/agent_event.hpp"
#include "brimvale/proto/clip_bridge.hpp"
#include "brimvale/proto/hello.hpp"
#include "brimvale/proto/ui.hpp"

namespace brimvale::ipc {

inline constexpr std::string_view kUiPipeName = R"(\\.\pipe\brimvale-host-ui)";
inline constexpr std::string_view kAgentPipeName = R"(\\.\pipe\brimvale-host-agent)";
inline constexpr std::string_view kAudioPipeName = R"(\\.\pipe\brimvale-host-agent-audio)";

// The largest frame body either end reads or writes on these pipes (that length itself passes).
inline constexpr std::uint32_t kPipeFrameMaxBytes = 16'777'216;
inline constexpr std::uint32_t kPipeProtocolVersion = proto::kPipeProtocolVersion;
// The largest Hello body the service reads: a Hello is a few dozen bytes, and it is read from
// a peer not yet admitted. A longer one is refused with the oversize text, unread.
inline constexpr std::uint32_t kHelloMaxBytes = 4096;
// What a frame body costs before its bytes arrive: the reader grows the body as they do,
// doubling from this, instead of taking the announced length at its word.
inline constexpr std::size_t kPipeFrameFirstReadBytes = 16 * 1024;

namespace detail {
struct PipeInstance;
struct PipeAccess;
}  // namespace detail

// The reading side of a connected pipe instance. Move-only; one task reads at a time.
class PipeReader {
 public:
  explicit PipeReader(std::shared_ptr<detail::PipeInstance> instance) : instance_(std::move(instance)) {}
  PipeReader(PipeReader&&) noexcept = default;
  PipeReader& operator=(PipeReader&&) noexcept = default;
  // Who is at the other end (taken when the client connected).
  const platform::PeerCredentials& peer() const;
  // Keeps `token` alive for as long as the pipe instance is open (until both sides are gone).
  void keep_while_open(std::shared_ptr<void> token);
  // Reads exactly `into.size()` bytes. Throws Error "early eof" when the other end closes
  // first, or the system error's text. Cancellable (the pipe is then off a frame boundary).
  boost::asio::awaitable<void> read_exact(std::span<std::uint8_t> into);
  // Waits until a byte can be read or the other end has closed, reading nothing. Cancellable
  // without a trace: the pipe stays where it was. Throws the system error's text.
  boost::asio::awaitable<void> wait_readable();

 private:
  friend struct detail::PipeAccess;
  std::shared_ptr<detail::PipeInstance> instance_;
};

// The writing side of a connected pipe instance. Move-only; one task writes at a time.
class PipeWriter {
 public:
  explicit PipeWriter(std::shared_ptr<detail::PipeInstance> instance) : instance_(std::move(instance)) {}
  PipeWriter(PipeWriter&&) noexcept = default;
  PipeWriter& operator=(PipeWriter&&) noexcept = default;
  const platform::PeerCredentials& peer() const;
  // Writes every byte of each part in order. Throws Error with the system error's text.
  boost::asio::awaitable<void> write_all(std::span<const std::uint8_t> first, std::span<const std::uint8_t> second);

 private:
  std::shared_ptr<detail::PipeInstance> instance_;
};

struct SharedPipe {
  PipeReader reader;
  PipeWriter writer;
};

// Takes over a connected pipe handle: the two sides each keep a reference to the instance,
// which is closed when both are gone. I/O completes on `executor`. Throws Error when the
// handle cannot be registered with the runtime (the handle is closed then).
SharedPipe make_shared_pipe(const boost::asio::any_io_executor& executor, platform::PipeHandle connected,
                            platform::PeerCredentials peer);

// "<system text> (os error N)" for a system error, else the error's own message.
std::string pipe_error_text(const boost::system::error_code& ec);

// Reads one JSON frame body of at most kPipeFrameMaxBytes; nothing is allocated before the
// length has passed, and the body grows with the bytes that arrive (from
// kPipeFrameFirstReadBytes, doubling, ending at exactly its length). Throws the texts above.
boost::asio::awaitable<Bytes> read_pipe_frame(PipeReader& reader);

// A bound on the bytes that the bodies of frames being read may hold together, shared by the
// connections it is given to (one account's, or all). Thread-safe.
class FrameBudget {
 public:
  virtual ~FrameBudget() = default;
  // Takes `bytes` more; false, taking nothing, when that would pass the bound.
  virtual bool try_take(std::size_t bytes) = 0;
  // Gives back bytes taken earlier.
  virtual void give_back(std::size_t bytes) noexcept = 0;
};

// What one frame body holds of a budget; given back when this goes. Move-only; used by one
// task at a time.
class FrameBytes {
 public:
  explicit FrameBytes(std::shared_ptr<FrameBudget> budget) : budget_(std::move(budget)) {}
  FrameBytes(FrameBytes&& other) noexcept;
  FrameBytes& operator=(FrameBytes&& other) noexcept;
  FrameBytes(const FrameBytes&) = delete;
  FrameBytes& operator=(const FrameBytes&) = delete;
  ~FrameBytes() { release(); }

  // Takes `bytes` more from the budget; false (nothing taken) when it refuses.
  bool take(std::size_t bytes);
  // Gives back everything held.
  void release() noexcept;
  std::size_t held() const noexcept { return held_; }

 private:
  std::shared_ptr<FrameBudget> budget_;
  std::size_t held_ = 0;
};

// read_pipe_frame, with every byte the body grows by taken from `taken`'s budget first. When
// the budget refuses, throws the oversize text of the announced length ("frame too large: N
// (raw len_buf=… ascii=…)") and reads nothing more. What was taken stays held by `taken`
// after the body is returned, until `taken` is released or goes.
boost::asio::awaitable<Bytes> read_pipe_frame(PipeReader& reader, FrameBytes& taken);

// Decodes one whole body as T (blanks may surround it). Throws Error "{texts}json decode: {}",
// `texts` being the prefix with which the reading end words its errors (none on most pipes).
template <class T>
T decode_pipe_json(std::span<const std::uint8_t> body, std::string_view texts = {}) {
  try {
    return proto::decode<T>(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
  } catch (const std::exception& e) {
    throw Error(std::string(texts) + "json decode: " + std::string(e.what()));
  }
}

// Encodes one message as a frame body. Throws Error "{texts}json encode: {}".
template <class T>
std::string encode_pipe_json(const T& message, std::string_view texts = {}) {
  try {
    return proto::encode(message);
  } catch (const std::exception& e) {
    throw Error(std::string(texts) + "json encode: " + std::string(e.what()));
  }
}

// Writes one JSON frame. Throws Error "frame too large: {}" (nothing written) for a body above
// kPipeFrameMaxBytes, or the write error.
boost::asio::awaitable<void> write_pipe_frame(PipeWriter& writer, std::string_view body);

template <class T>
boost::asio::awaitable<void> write_pipe_json(PipeWriter& writer, const T& message) {
  co_await write_pipe_frame(writer, encode_pipe_json(message));
}

// The first frame of a ui or agent connection, of at most kHelloMaxBytes: a longer one throws
// "frame too large: N (raw len_buf=… ascii=…)" before any body byte is read.
boost::asio::awaitable<proto::Hello> read_hello(PipeReader& reader);
// The one answer to a Hello.
boost::asio::awaitable<void> write_hello_ack(PipeWriter& writer, const proto::HelloAck& ack);
// Every message the service sends to the desk app.
boost::asio::awaitable<void> write_ui_event(PipeWriter& writer, const proto::UiEvent& event);
// One command to the capture agent, always a JSON frame.
boost::asio::awaitable<void> write_agent_bound(PipeWriter& writer, const proto::AgentBound& command);

// Reads one frame of the agent pipe: a JSON AgentEvent, or a binary video frame (bit 31 of the
// length word) returned as the `frame` event. Besides the texts above it throws "binary frame
// too large: {}" (L > 16 MiB) and "binary frame too short: {} < header 9", both before any
// body byte is read; it allocates nothing before the checks, and after them grows the body
// (or the L − 9 data bytes) as bytes arrive, as read_pipe_frame does.
boost::asio::awaitable<proto::AgentEvent> read_agent_frame(PipeReader& reader);

// The clip-bridge pipe: the same layout, externally tagged messages, no Hello exchange, and a
// limit of its own in both directions (that length itself passes). Each end words its errors
// its own way, the service's beginning "clip-bridge ", the bridge's bare:
//
//   "clip-bridge frame too large: N"  / "frame too large: N"   a length word or body above the limit
//   "clip-bridge json decode: <msg>"  / "json decode: <msg>"   a body that is not one message
//   "clip-bridge json encode: <msg>"  / "json encode: <msg>"   a message that cannot be written
//   "early eof", "<system text> (os error N)"                  as on the other pipes
//
// Readers refuse an oversized length before reading any body byte and grow the body as its
// bytes arrive, as read_pipe_frame does; writers refuse before writing anything.
inline constexpr std::uint32_t kClipBridgeFrameMaxBytes = proto::kClipBridgeFrameMaxBytes;
inline constexpr std::string_view kClipBridgeServiceTexts = "clip-bridge ";

// The service's end: reads what the bridge reports, writes what it orders.
boost::asio::awaitable<proto::ClipboardBridgeEvent> read_clip_bridge_event(PipeReader& reader);
boost::asio::awaitable<void> write_clip_bridge_command(PipeWriter& writer, const proto::ClipboardBridgeCommand& command);
// The bridge's end.
boost::asio::awaitable<proto::ClipboardBridgeCommand> read_clip_bridge_command(PipeReader& reader);
boost::asio::awaitable<void> write_clip_bridge_event(PipeWriter& writer, const proto::ClipboardBridgeEvent& event);

}  // namespace brimvale::ipc
