#include "brimvale/ipc/pipe_io.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "brimvale/base/endian.hpp"
#include "brimvale/base/os_error.hpp"

namespace brimvale::ipc {

namespace asio = boost::asio;

namespace detail {
// One connected instance. Each side has its own socket object over its own descriptor of
// the same connection, so a read waiting for data never holds up a write.
struct PipeInstance {
  PipeInstance(const asio::any_io_executor& ex, platform::PeerCredentials p)
      : read_socket(ex), write_socket(ex), peer(p) {}
  asio::local::stream_protocol::socket read_socket;
  asio::local::stream_protocol::socket write_socket;
  platform::PeerCredentials peer;
  std::vector<std::shared_ptr<void>> kept;  // released with the instance
#ifndef NDEBUG
  // Set while a task is inside a read or write of that side. Shared with that task: a
  // cancelled operation may end after both sides, and so the instance, are gone.
  std::shared_ptr<std::atomic<bool>> reading = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> writing = std::make_shared<std::atomic<bool>>(false);
#endif
};

struct PipeAccess {
  static PipeInstance& of(PipeReader& reader) { return *reader.instance_; }
};
}  // namespace detail

namespace {

// Marks one side of an instance busy for one operation (a whole frame for the frame
// readers). A second task on a busy side would interleave two frames' bytes, so builds
// without NDEBUG stop the program at once; other builds check nothing.
class OneTaskAtATime {
 public:
  enum Side { Reading, Writing };
#ifndef NDEBUG
  OneTaskAtATime(detail::PipeInstance& instance, Side side)
      : busy_(side == Reading ? instance.reading : instance.writing) {
    if (busy_->exchange(true)) {
      std::fprintf(stderr, "pipe %s side used by two tasks at once\n", side == Reading ? "reading" : "writing");
      std::abort();
    }
  }
  ~OneTaskAtATime() { busy_->store(false); }
#else
  OneTaskAtATime(detail::PipeInstance&, Side) {}
#endif
  OneTaskAtATime(const OneTaskAtATime&) = delete;
  OneTaskAtATime& operator=(const OneTaskAtATime&) = delete;

#ifndef NDEBUG
 private:
  std::shared_ptr<std::atomic<bool>> busy_;
#endif
};

constexpr std::uint32_t kBinaryFrameFlag = proto::kAgentBinaryFrameFlag;
constexpr std::size_t kBinaryHeaderBytes = proto::kAgentFrameHeaderBytes;

[[noreturn]] void throw_io_error(const boost::system::error_code& ec) {
  // A cancelled wait stays a cancellation, so that tasks that are stopped end as such.
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
  throw Error(pipe_error_text(ec));
}

void assign(asio::local::stream_protocol::socket& socket, platform::PipeHandle& fd) {
  boost::system::error_code ec;
  socket.assign(asio::local::stream_protocol(), fd.get(), ec);
  if (ec) throw Error("register pipe instance", std::make_exception_ptr(Error(pipe_error_text(ec))));
  (void)fd.release();
}

[[noreturn]] void throw_oversize(std::uint32_t length, const std::array<std::uint8_t, 4>& raw) {
  std::string ascii;
  for (std::uint8_t b : raw) ascii.push_back(b >= 0x20 && b <= 0x7E ? static_cast<char>(b) : '.');
  throw Error(fmt::format("frame too large: {} (raw len_buf=[{:02x}, {:02x}, {:02x}, {:02x}] ascii=\"{}\")", length,
                          raw[0], raw[1], raw[2], raw[3], ascii));
}

// Reads exactly `into.size()` bytes; the caller has marked the reading side busy.
asio::awaitable<void> read_into(detail::PipeInstance& instance, std::span<std::uint8_t> into) {
  if (into.empty()) co_return;
  boost::system::error_code ec;
  std::size_t got = 0;
  std::tie(ec, got) = co_await asio::async_read(instance.read_socket, asio::buffer(into.data(), into.size()),
                                                asio::as_tuple(asio::use_awaitable));
  if (!ec && got == into.size()) co_return;
  if (!ec || ec == asio::error::eof) throw Error("early eof");
  throw_io_error(ec);
}

// Reads `length` bytes into `into` (cleared first), growing it only as the bytes arrive: an
// announced length alone costs at most kPipeFrameFirstReadBytes, never the whole body. The
// buffer is doubled as it fills, its capacity ending exactly at `length`. With `taken`, each
// growth is taken from its budget first; `refused` is called (and must throw) when it is not.
template <class Refused>
asio::awaitable<void> read_growing(detail::PipeInstance& instance, std::size_t length, Bytes& into,
                                   FrameBytes* taken, Refused refused) {
  into.clear();
  std::size_t got = 0;
  std::size_t counted = 0;
  while (got < length) {
    if (got == into.size()) {
      const std::size_t next = std::min(length, std::max(kPipeFrameFirstReadBytes, got * 2));
      if (taken != nullptr) {
        if (!taken->take(next - counted)) refused();
        counted = next;
      }
      into.reserve(next);  // exactly: the last step ends at `length`
      into.resize(next);
    }
    auto [ec, n] = co_await instance.read_socket.async_read_some(asio::buffer(into.data() + got, into.size() - got),
                                                                 asio::as_tuple(asio::use_awaitable));
    got += n;
    if (ec == asio::error::eof) throw Error("early eof");
    if (ec) throw_io_error(ec);
  }
}

// How a pipe words an oversized length: its length word, raw bytes shown, on the service's
// pipes; the bare length, prefixed by the reading end's texts, on the clip-bridge pipe.
struct Oversize {
  std::string_view texts;
  bool raw_bytes = true;
};

[[noreturn]] void throw_oversize(const Oversize& how, std::uint32_t length, const std::array<std::uint8_t, 4>& raw) {
  if (how.raw_bytes) throw_oversize(length, raw);
  throw Error(fmt::format("{}frame too large: {}", how.texts, length));
}

asio::awaitable<Bytes> read_json_body(detail::PipeInstance& instance, std::uint32_t length,
                                      const std::array<std::uint8_t, 4>& raw, std::uint32_t max_length,
                                      FrameBytes* taken = nullptr, Oversize how = {}) {
  if (length > max_length) throw_oversize(how, length, raw);
  Bytes body;
  co_await read_growing(instance, length, body, taken, [&] { throw_oversize(how, length, raw); });
  co_return body;
}

// Reads one JSON frame body of at most `max_length`; the caller has marked the reading side busy.
asio::awaitable<Bytes> read_json_frame(detail::PipeInstance& instance, std::uint32_t max_length,
                                       FrameBytes* taken = nullptr, Oversize how = {}) {
  std::array<std::uint8_t, 4> raw{};
  co_await read_into(instance, raw);
  co_return co_await read_json_body(instance, load_be32(raw.data()), raw, max_length, taken, how);
}

// Writes one frame whose body is at most `max_length`, else throws "{texts}frame too large: {}"
// having written nothing.
asio::awaitable<void> write_limited_frame(PipeWriter& writer, std::string_view body, std::uint32_t max_length,
                                          std::string_view texts = {}) {
  if (body.size() > max_length) throw Error(fmt::format("{}frame too large: {}", texts, body.size()));
  std::array<std::uint8_t, 4> prefix{};
  store_be32(prefix.data(), static_cast<std::uint32_t>(body.size()));
  co_await writer.write_all(prefix, std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
}

// Reads one clip-bridge frame body, its errors worded with `texts`.
asio::awaitable<Bytes> read_clip_bridge_frame(PipeReader& reader, std::string_view texts) {
  detail::PipeInstance& instance = detail::PipeAccess::of(reader);
  const OneTaskAtATime mark(instance, OneTaskAtATime::Reading);
  co_return co_await read_json_frame(instance, kClipBridgeFrameMaxBytes, nullptr, Oversize{texts, false});
}

}  // namespace

const platform::PeerCredentials& PipeReader::peer() const { return instance_->peer; }
const platform::PeerCredentials& PipeWriter::peer() const { return instance_->peer; }

void PipeReader::keep_while_open(std::shared_ptr<void> token) { instance_->kept.push_back(std::move(token)); }

asio::awaitable<void> PipeReader::read_exact(std::span<std::uint8_t> into) {
  const OneTaskAtATime mark(*instance_, OneTaskAtATime::Reading);
  co_await read_into(*instance_, into);
}

asio::awaitable<void> PipeReader::wait_readable() {
  const OneTaskAtATime mark(*instance_, OneTaskAtATime::Reading);
  auto [ec] = co_await instance_->read_socket.async_wait(asio::socket_base::wait_read, asio::as_tuple(asio::use_awaitable));
  if (ec) throw_io_error(ec);
}

asio::awaitable<void> PipeWriter::write_all(std::span<const std::uint8_t> first, std::span<const std::uint8_t> second) {
  const std::array<asio::const_buffer, 2> buffers{asio::buffer(first.data(), first.size()),
                                                  asio::buffer(second.data(), second.size())};
  const OneTaskAtATime mark(*instance_, OneTaskAtATime::Writing);
  auto [ec, written] =
      co_await asio::async_write(instance_->write_socket, buffers, asio::as_tuple(asio::use_awaitable));
  (void)written;
  if (ec) throw_io_error(ec);
}

SharedPipe make_shared_pipe(const asio::any_io_executor& executor, platform::PipeHandle connected,
                            platform::PeerCredentials peer) {
  platform::PipeHandle second(::fcntl(connected.get(), F_DUPFD_CLOEXEC, 0));
  if (!second.valid()) throw Error("register pipe instance", std::make_exception_ptr(platform::PipeError(errno)));
  auto instance = std::make_shared<detail::PipeInstance>(executor, peer);
  assign(instance->read_socket, connected);
  assign(instance->write_socket, second);
  return SharedPipe{PipeReader(instance), PipeWriter(instance)};
}

std::string pipe_error_text(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category()) {
    return os_error_text(ec.value());
  }
  return ec.message();
}

asio::awaitable<Bytes> read_pipe_frame(PipeReader& reader) {
  detail::PipeInstance& instance = detail::PipeAccess::of(reader);
  const OneTaskAtATime mark(instance, OneTaskAtATime::Reading);
  co_return co_await read_json_frame(instance, kPipeFrameMaxBytes);
}

FrameBytes::FrameBytes(FrameBytes&& other) noexcept
    : budget_(std::move(other.budget_)), held_(std::exchange(other.held_, 0)) {}

FrameBytes& FrameBytes::operator=(FrameBytes&& other) noexcept {
  if (this != &other) {
    release();
    budget_ = std::move(other.budget_);
    held_ = std::exchange(other.held_, 0);
  }
  return *this;
}

bool FrameBytes::take(std::size_t bytes) {
  if (!budget_ || bytes == 0) {
    held_ += bytes;
    return true;
  }
  if (!budget_->try_take(bytes)) return false;
  held_ += bytes;
  return true;
}

void FrameBytes::release() noexcept {
  if (budget_ && held_ != 0) budget_->give_back(held_);
  held_ = 0;
}

asio::awaitable<Bytes> read_pipe_frame(PipeReader& reader, FrameBytes& taken) {
  detail::PipeInstance& instance = detail::PipeAccess::of(reader);
  const OneTaskAtATime mark(instance, OneTaskAtATime::Reading);
  co_return co_await read_json_frame(instance, kPipeFrameMaxBytes, &taken);
}

asio::awaitable<void> write_pipe_frame(PipeWriter& writer, std::string_view body) {
  co_await write_limited_frame(writer, body, kPipeFrameMaxBytes);
}

asio::awaitable<proto::Hello> read_hello(PipeReader& reader) {
  detail::PipeInstance& instance = detail::PipeAccess::of(reader);
  Bytes body;
  {
    const OneTaskAtATime mark(instance, OneTaskAtATime::Reading);
    body = co_await read_json_frame(instance, kHelloMaxBytes);
  }
  co_return decode_pipe_json<proto::Hello>(body);
}

asio::awaitable<void> write_hello_ack(PipeWriter& writer, const proto::HelloAck& ack) {
  co_await write_pipe_json(writer, ack);
}

asio::awaitable<void> write_ui_event(PipeWriter& writer, const proto::UiEvent& event) {
  co_await write_pipe_json(writer, event);
}

asio::awaitable<void> write_agent_bound(PipeWriter& writer, const proto::AgentBound& command) {
  co_await write_pipe_json(writer, command);
}

asio::awaitable<proto::AgentEvent> read_agent_frame(PipeReader& reader) {
  detail::PipeInstance& instance = detail::PipeAccess::of(reader);
  const OneTaskAtATime mark(instance, OneTaskAtATime::Reading);
  std::array<std::uint8_t, 4> raw{};
  co_await read_into(instance, raw);
  const std::uint32_t word = load_be32(raw.data());
  if ((word & kBinaryFrameFlag) == 0) {
    const Bytes body = co_await read_json_body(instance, word, raw, kPipeFrameMaxBytes);
    co_return decode_pipe_json<proto::AgentEvent>(body);
  }
  const std::uint32_t length = word & ~kBinaryFrameFlag;
  if (length > kPipeFrameMaxBytes) throw Error(fmt::format("binary frame too large: {}", length));
  if (length < kBinaryHeaderBytes) {
    throw Error(fmt::format("binary frame too short: {} < header {}", length, kBinaryHeaderBytes));
  }
  std::array<std::uint8_t, kBinaryHeaderBytes> header{};
  co_await read_into(instance, header);
  proto::agent_event::Frame frame;
  frame.pts_us = load_be64(header.data());
  frame.keyframe = header[8] != 0;
  co_await read_growing(instance, length - kBinaryHeaderBytes, frame.data, nullptr, [] {});
  co_return proto::AgentEvent(std::move(frame));
}

asio::awaitable<proto::ClipboardBridgeEvent> read_clip_bridge_event(PipeReader& reader) {
  const Bytes body = co_await read_clip_bridge_frame(reader, kClipBridgeServiceTexts);
  co_return decode_pipe_json<proto::ClipboardBridgeEvent>(body, kClipBridgeServiceTexts);
}

asio::awaitable<void> write_clip_bridge_command(PipeWriter& writer, const proto::ClipboardBridgeCommand& command) {
  co_await write_limited_frame(writer, encode_pipe_json(command, kClipBridgeServiceTexts), kClipBridgeFrameMaxBytes,
                               kClipBridgeServiceTexts);
}

asio::awaitable<proto::ClipboardBridgeCommand> read_clip_bridge_command(PipeReader& reader) {
  const Bytes body = co_await read_clip_bridge_frame(reader, {});
  co_return decode_pipe_json<proto::ClipboardBridgeCommand>(body);
}

asio::awaitable<void> write_clip_bridge_event(PipeWriter& writer, const proto::ClipboardBridgeEvent& event) {
  co_await write_limited_frame(writer, encode_pipe_json(event), kClipBridgeFrameMaxBytes);
}

}  // namespace brimvale::ipc
