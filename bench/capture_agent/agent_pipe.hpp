#pragma once
// The service's end of an agent pipe, for the capture agent benches: bounded waits, length-word
// frames (the high bit marks a picture), no test framework.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include "brimvale/base/endian.hpp"

namespace brimvale::bench_agent {

inline bool wait_readable(int fd, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(limit.count())) > 0;
}

inline bool read_exact(int fd, std::string& out, std::size_t n, std::chrono::milliseconds limit) {
  out.resize(n);
  std::size_t done = 0;
  while (done < n) {
    if (!wait_readable(fd, limit)) return false;
    const ssize_t got = ::read(fd, out.data() + done, n - done);
    if (got <= 0) return false;
    done += static_cast<std::size_t>(got);
  }
  return true;
}

// The next frame's body; `video` tells whether it was a picture.
inline std::optional<std::string> read_frame(int fd, std::chrono::milliseconds limit, bool* video = nullptr) {
  std::string word;
  if (!read_exact(fd, word, 4, limit)) return std::nullopt;
  const std::uint32_t raw = load_be32(reinterpret_cast<const std::uint8_t*>(word.data()));
  if (video != nullptr) *video = (raw & 0x80000000u) != 0;
  std::string body;
  if (!read_exact(fd, body, raw & 0x7fffffffu, limit)) return std::nullopt;
  return body;
}

inline void send_frame(int fd, const std::string& body) {
  std::uint8_t word[4];
  store_be32(word, static_cast<std::uint32_t>(body.size()));
  std::string bytes(reinterpret_cast<const char*>(word), 4);
  bytes += body;
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error("send to the agent failed");
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace brimvale::bench_agent
