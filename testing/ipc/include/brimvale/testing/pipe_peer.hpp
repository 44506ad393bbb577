#pragma once
// The far end of a local pipe in tests: a connected socket driven from the test's own thread
// with blocking calls, speaking the pipes' framing (a 4-byte big-endian length, then the
// body). Every wait is bounded, so that a fault fails the test instead of hanging it. Not
// for use by two threads at once.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "brimvale/base/endian.hpp"
#include "brimvale/platform/named_pipe.hpp"

namespace brimvale::testing {

// Bounds a hung wait only; never reached on a working build.
inline constexpr auto kPipeWaitLimit = std::chrono::seconds(10);

// A 4-byte big-endian length word.
inline std::string length_word(std::uint32_t n) {
  std::uint8_t word[4];
  store_be32(word, n);
  return std::string(reinterpret_cast<const char*>(word), sizeof word);
}
inline std::string frame(std::string_view body) {
  return length_word(static_cast<std::uint32_t>(body.size())) + std::string(body);
}

class PipePeer {
 public:
  explicit PipePeer(platform::PipeHandle fd) : fd_(std::move(fd)) {}

  int fd() const { return fd_.get(); }

  void send_raw(std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::send(fd_.get(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      ASSERT_GT(n, 0) << "send: " << std::strerror(errno);
      done += static_cast<std::size_t>(n);
    }
  }
  void send_frame(std::string_view body) { send_raw(frame(body)); }
  // For a server that may refuse the peer as it connects: a pipe the server has already
  // closed is no failure (false); anything else is.
  bool try_send_frame(std::string_view body) {
    const std::string bytes = frame(body);
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::send(fd_.get(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EPIPE || errno == ECONNRESET)) return false;
      EXPECT_GT(n, 0) << "send: " << std::strerror(errno);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }

  // Exactly n bytes, or nullopt when the pipe ends first. Fails the test when nothing comes
  // within the limit; the limit bounds each wait for more, so a large frame written slowly by
  // a busy machine is still read whole while a stalled writer fails.
  std::optional<std::string> read_exact(std::size_t n, std::chrono::milliseconds limit = kPipeWaitLimit) {
    std::string out(n, '\0');
    std::size_t got = 0;
    while (got < n) {
      if (!wait_readable(std::chrono::steady_clock::now() + limit)) {
        ADD_FAILURE() << "no data within the limit (" << got << " of " << n << " bytes)";
        return std::nullopt;
      }
      const ssize_t r = ::read(fd_.get(), out.data() + got, n - got);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return std::nullopt;
      got += static_cast<std::size_t>(r);
    }
    return out;
  }
  // The next frame's body, or nullopt when the pipe ends.
  std::optional<std::string> read_frame(std::chrono::milliseconds limit = kPipeWaitLimit) {
    auto prefix = read_exact(4, limit);
    if (!prefix) return std::nullopt;
    const std::uint32_t n = load_be32(reinterpret_cast<const std::uint8_t*>(prefix->data()));
    if (n == 0) return std::string();
    return read_exact(n, limit);
  }
  // The next frame, which must exist.
  std::string expect_frame() {
    auto f = read_frame();
    EXPECT_TRUE(f.has_value()) << "the pipe ended";
    return f.value_or("");
  }

  // True when the other end closes the pipe without sending anything more. An end that
  // closes with bytes of ours still unread makes the end a reset.
  bool ends_without_data(std::chrono::milliseconds limit = kPipeWaitLimit) {
    if (!wait_readable(std::chrono::steady_clock::now() + limit)) return false;
    char c;
    const ssize_t r = ::read(fd_.get(), &c, 1);
    return r == 0 || (r < 0 && errno == ECONNRESET);
  }
  // True when nothing arrives (and the pipe stays open) for `quiet`.
  bool stays_quiet(std::chrono::milliseconds quiet) {
    pollfd p{fd_.get(), POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(quiet.count())) == 0;
  }
  // Waits until the other end has taken every byte sent so far off the pipe.
  void wait_drained() {
    const auto deadline = std::chrono::steady_clock::now() + kPipeWaitLimit;
    int pending = 0;
    while (::ioctl(fd_.get(), TIOCOUTQ, &pending) == 0 && pending > 0) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the other end does not read";
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  void close() { fd_ = platform::PipeHandle(); }

 private:
  bool wait_readable(std::chrono::steady_clock::time_point deadline) {
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_.get(), POLLIN, 0};
      const int r = ::poll(&p, 1, static_cast<int>(left.count()));
      if (r > 0) return true;
      if (r < 0 && errno != EINTR) return false;
    }
  }

  platform::PipeHandle fd_;
};

// The listener's next client, waited for (bounded).
inline PipePeer accept_peer(const platform::NamedPipeListener& listener) {
  const auto deadline = std::chrono::steady_clock::now() + kPipeWaitLimit;
  for (;;) {
    try {
      return PipePeer(platform::accept_pipe_client(listener.socket_fd()));
    } catch (const platform::PipeError& e) {
      if (!e.busy() || std::chrono::steady_clock::now() > deadline) throw;
    }
    pollfd p{listener.socket_fd(), POLLIN, 0};
    ::poll(&p, 1, 100);
  }
}

}  // namespace brimvale::testing
