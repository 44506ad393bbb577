#pragma once
// The far end of a pipe in the frame tests: a connected socket driven from the test's own
// thread with blocking calls, each wait bounded so that a fault fails the test instead of
// hanging it.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "brimvale/platform/named_pipe.hpp"

namespace brimvale::ipc::testing {

// Bounds a hung wait only; never reached on a working build.
inline constexpr auto kWaitLimit = std::chrono::seconds(10);

// A 4-byte big-endian length word.
inline std::string length_word(std::uint32_t n) {
  return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                     static_cast<char>(n)};
}
inline std::string frame(std::string_view body) {
  return length_word(static_cast<std::uint32_t>(body.size())) + std::string(body);
}

class FramePeer {
 public:
  explicit FramePeer(platform::PipeHandle fd) : fd_(std::move(fd)) {}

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

  // The next frame's body, or nullopt when the pipe ends first. Fails the test when nothing
  // comes within the limit.
  std::optional<std::string> read_frame() {
    auto prefix = read_exact(4);
    if (!prefix) return std::nullopt;
    const auto* b = reinterpret_cast<const unsigned char*>(prefix->data());
    const std::uint32_t n = (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
    return read_exact(n);
  }
  // The next frame, which must exist.
  std::string expect_frame() {
    auto f = read_frame();
    EXPECT_TRUE(f.has_value()) << "the pipe ended";
    return f.value_or("");
  }

  // True when the other end closes without sending anything more.
  bool ends_without_data() {
    if (!wait_readable(std::chrono::steady_clock::now() + kWaitLimit)) return false;
    char c;
    const ssize_t r = ::read(fd_.get(), &c, 1);
    return r == 0 || (r < 0 && errno == ECONNRESET);
  }
  // True when nothing arrives (and the pipe stays open) for `quiet`.
  bool stays_quiet(std::chrono::milliseconds quiet) {
    pollfd p{fd_.get(), POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(quiet.count())) == 0;
  }
  void close() { fd_ = platform::PipeHandle(); }

 private:
  std::optional<std::string> read_exact(std::size_t n) {
    std::string out(n, '\0');
    std::size_t got = 0;
    const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
    while (got < n) {
      if (!wait_readable(deadline)) {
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

}  // namespace brimvale::ipc::testing
