#include "win/pipe/accept_loop.hpp"

#include <cerrno>
#include <optional>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "brimvale/logging/logging.hpp"
#include "brimvale/ipc/pipe_io.hpp"
#include "win/pipe/pipe_log.hpp"

namespace brimvale::host_service::win::pipe {

namespace asio = boost::asio;
using ipc::pipe_error_text;

namespace {

platform::NamedPipeListener create_listener(std::string_view pipe_name) {
  try {
    return platform::NamedPipeListener::create(pipe_name);
  } catch (const std::exception& e) {
    throw Error(fmt::format("CreateNamedPipe({}): {}", pipe_name, e.what()));
  }
}

// The next connected client, or the error of a failed wait.
struct Accepted {
  platform::PipeHandle connection;
  platform::PeerCredentials peer;
};

asio::awaitable<Accepted> wait_for_client(asio::local::stream_protocol::acceptor& acceptor) {
  for (;;) {
    auto [ec] = co_await acceptor.async_wait(asio::socket_base::wait_read, asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    if (ec) throw Error(pipe_error_text(ec));
    try {
      Accepted accepted{platform::accept_pipe_client(acceptor.native_handle()), {}};
      accepted.peer = platform::peer_credentials(accepted.connection.get());
      co_return accepted;
    } catch (const platform::PipeError& e) {
      // The queue was emptied between the wake and the accept: wait again.
      if (e.code() == EAGAIN || e.code() == EINTR) continue;
      throw;
    }
  }
}

}  // namespace

asio::awaitable<void> run_accept_loop(std::string_view pipe_name, AcceptLoopTexts texts, ClientHandler on_client) {
  BV_LOG_INFO(kLogTarget, texts.start_line, log::field("pipe", pipe_name));
  platform::NamedPipeListener listener = create_listener(pipe_name);

  const auto executor = co_await asio::this_coro::executor;
  asio::local::stream_protocol::acceptor acceptor(executor);
  {
    platform::PipeHandle fd = listener.release_socket();
    boost::system::error_code ec;
    acceptor.assign(asio::local::stream_protocol(), fd.get(), ec);
    if (ec) throw Error(fmt::format("CreateNamedPipe({}): {}", pipe_name, pipe_error_text(ec)));
    fd.release();
  }

  asio::steady_timer pause(executor);
  for (;;) {
    std::optional<Accepted> accepted;
    try {
      accepted = co_await wait_for_client(acceptor);
    } catch (const boost::system::system_error& e) {
      if (e.code() == asio::error::operation_aborted) throw;
      BV_LOG_WARN(kLogTarget, texts.failed_wait, log::error_field("error", e));
    } catch (const std::exception& e) {
      BV_LOG_WARN(kLogTarget, texts.failed_wait, log::error_field("error", e));
    }
    if (!accepted) {
      pause.expires_after(kPipeConnectRetryDelay);
      co_await pause.async_wait(asio::use_awaitable);
      continue;
    }
    on_client(std::move(accepted->connection), accepted->peer);
  }
}

}  // namespace brimvale::host_service::win::pipe
