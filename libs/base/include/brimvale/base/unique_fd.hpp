#pragma once
// The one owner of a POSIX file descriptor. Not thread-safe: one owner uses it at a time.

#include <utility>

namespace brimvale {

class UniqueFd {
 public:
  UniqueFd() noexcept = default;
  // Takes ownership of fd; -1 (or any negative value) means none.
  explicit UniqueFd(int fd) noexcept : fd_(fd < 0 ? -1 : fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  // The descriptor, still owned; -1 when none.
  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  explicit operator bool() const noexcept { return valid(); }

  // Gives the descriptor up without closing it; the caller owns it afterwards.
  [[nodiscard]] int release() noexcept { return std::exchange(fd_, -1); }

  // Closes the owned descriptor (errors ignored) and takes ownership of fd.
  void reset(int fd = -1) noexcept;

  // Closes now and returns 0, or the errno close reported, which for a written file may be
  // the first sign of lost data. The descriptor is gone either way.
  int close() noexcept;

 private:
  int fd_ = -1;
};

}  // namespace brimvale
