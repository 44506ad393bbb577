#pragma once
// In-memory byte streams for the transport tests: a reader that hands out a fixed
// byte string in pieces of a chosen size and then ends, and a writer that records
// what it is given. They stand in for the network, never for our own code.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace brimvale::transport::testing {

using brimvale::Bytes;

// Reads return at most `chunk` bytes each; after the data, reads fail with `end`.
class ScriptedReadStream {
 public:
  using executor_type = boost::asio::any_io_executor;

  ScriptedReadStream(executor_type ex, Bytes data, std::size_t chunk = SIZE_MAX,
                     boost::system::error_code end = boost::asio::error::eof)
      : ex_(std::move(ex)), data_(std::move(data)), chunk_(chunk), end_(end) {}

  executor_type get_executor() { return ex_; }
  std::size_t consumed() const { return pos_; }

  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const MutableBufferSequence& bufs) {
          boost::system::error_code ec;
          std::size_t n = 0;
          if (boost::asio::buffer_size(bufs) == 0) {
            // A zero-length read completes at once, as on a socket.
          } else if (pos_ == data_.size()) {
            ec = end_;
          } else {
            const std::size_t want =
                std::min({boost::asio::buffer_size(bufs), chunk_, data_.size() - pos_});
            n = boost::asio::buffer_copy(bufs, boost::asio::buffer(data_.data() + pos_, want));
            pos_ += n;
          }
          boost::asio::post(ex_, [h = std::move(handler), ec, n]() mutable { h(ec, n); });
        },
        token, buffers);
  }

 private:
  executor_type ex_;
  Bytes data_;
  std::size_t pos_ = 0;
  std::size_t chunk_;
  boost::system::error_code end_;
};

// Records every byte written; accepts at most `chunk` bytes per write, and fails
// with `error` once `fail_after` bytes have been accepted.
class RecordingWriteStream {
 public:
  using executor_type = boost::asio::any_io_executor;

  explicit RecordingWriteStream(executor_type ex, std::size_t chunk = SIZE_MAX,
                                std::optional<std::size_t> fail_after = std::nullopt,
                                boost::system::error_code error = boost::asio::error::broken_pipe)
      : ex_(std::move(ex)), chunk_(chunk), fail_after_(fail_after), error_(error) {}

  executor_type get_executor() { return ex_; }
  const Bytes& written() const { return written_; }
  std::size_t writes() const { return writes_; }

  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const ConstBufferSequence& bufs) {
          boost::system::error_code ec;
          std::size_t n = 0;
          if (fail_after_ && written_.size() >= *fail_after_) {
            ec = error_;
          } else {
            std::size_t want = std::min(boost::asio::buffer_size(bufs), chunk_);
            if (fail_after_) want = std::min(want, *fail_after_ - written_.size());
            const std::size_t old = written_.size();
            written_.resize(old + want);
            n = boost::asio::buffer_copy(boost::asio::buffer(written_.data() + old, want), bufs);
            ++writes_;
          }
          boost::asio::post(ex_, [h = std::move(handler), ec, n]() mutable { h(ec, n); });
        },
        token, buffers);
  }

 private:
  executor_type ex_;
  Bytes written_;
  std::size_t writes_ = 0;
  std::size_t chunk_;
  std::optional<std::size_t> fail_after_;
  boost::system::error_code error_;
};

// Runs one coroutine to completion on `io` and returns its value or rethrows.
template <class T>
T run(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
  std::exception_ptr failure;
  std::optional<T> value;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T v) {
    failure = e;
    if (!e) value.emplace(std::move(v));
  });
  io.restart();
  io.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*value);
}

inline void run(boost::asio::io_context& io, boost::asio::awaitable<void> task) {
  std::exception_ptr failure;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) { failure = e; });
  io.restart();
  io.run();
  if (failure) std::rethrow_exception(failure);
}

inline Bytes frame_bytes(std::uint32_t declared, const Bytes& payload) {
  Bytes out;
  out.reserve(4 + payload.size());
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(declared >> shift));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

}  // namespace brimvale::transport::testing
