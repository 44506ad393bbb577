#include "brimvale/transport/framing.hpp"

#include <boost/asio/error.hpp>
#include <fmt/format.h>

#include <exception>

namespace brimvale::transport::detail {

StreamError stream_error(const boost::system::error_code& code, std::size_t got,
                         std::size_t wanted) {
  if (!code || code == boost::asio::error::eof) {
    return StreamError(code ? code : make_error_code(boost::asio::error::eof),
                       fmt::format("stream ended early: {} of {} bytes received", got, wanted));
  }
  return StreamError(code, code.message());
}

void throw_prefix_error(const boost::system::error_code& code, std::size_t got) {
  throw Error("read length prefix", std::make_exception_ptr(stream_error(code, got, 4)));
}

void throw_payload_error(std::uint32_t declared, const boost::system::error_code& code,
                         std::size_t got) {
  throw Error(fmt::format("read payload ({} bytes)", declared),
              std::make_exception_ptr(stream_error(code, got, declared)));
}

void throw_frame_exceeds(std::uint32_t declared, std::uint64_t max_len) {
  throw Error(fmt::format("frame exceeds max_len: {} > {}", declared, max_len));
}

void throw_frame_too_large(std::size_t length) {
  throw Error(fmt::format("frame too large: {}", length));
}

void throw_write_error(const boost::system::error_code& code) {
  throw StreamError(code, code.message());
}

}  // namespace brimvale::transport::detail
