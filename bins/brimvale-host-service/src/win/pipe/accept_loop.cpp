#include "win/pipe/accept_loop.hpp"

#include <optional>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "brimvale/logging/logging.hpp"
#include "brimvale/ipc/pipe_io.hpp"
#include "brimvale/runtime/clock.hpp"
#include "win/pipe/pipe_log.hpp"

namespace brimvale::host_service::win::pipe {

namespace asio = boost::asio;
using ipc::pipe_error_text;

namespace {

platform::NamedPipeListener create_listener(const platform::NamedPipes& pipes, std::string_view pipe_name) {
  try {
    return pipes.listen(pipe_name);
  } catch (const std::exception& e) {
    throw Error(fmt::format("CreateNamedPipe({}): {}", pipe_name, e.what()));
  }
}

// The next connected client, or the error of a failed wait.
struct Accepted {
  platform::PipeHandle connection;
  platform::PeerCredentials peer;
};

// A failed wait, with what it means for the next one.
class WaitFailed : public Error {
 public:
  WaitFailed(std::string text, platform::Failure failure) : Error(std::move(text)), failure_(failure) {}
  // Whether waiting again can succeed: the system was short of something, or the one client
  // went away before it was taken; the next client is not stopped by either.
  bool worth_retrying() const noexcept {
    return platform::temporary(failure_) || failure_ == platform::Failure::Gone;
  }

 private:
  platform::Failure failure_;
};

asio::awaitable<Accepted> wait_for_client(asio::local::stream_protocol::acceptor& acceptor) {
  for (;;) {
    auto [ec] = co_await acceptor.async_wait(asio::socket_base::wait_read, asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    if (ec) throw WaitFailed(pipe_error_text(ec), platform::failure_of_errno(ec.value()));
    try {
      Accepted accepted{platform::accept_pipe_client(acceptor.native_handle()), {}};
      accepted.peer = platform::peer_credentials(accepted.connection.get());
      co_return accepted;
    } catch (const platform::PipeError& e) {
      // The queue was emptied between the wake and the accept: wait again.
      if (e.busy()) continue;
      throw WaitFailed(e.what(), e.failure());
    }
  }
}

}  // namespace

asio::awaitable<void> run_accept_loop(platform::NamedPipes pipes, std::string_view pipe_name, AcceptLoopTexts texts,
                                      ClientHandler on_client) {
  BV_LOG_INFO(kLogTarget, texts.start_line, log::field("pipe", pipe_name));
  platform::NamedPipeListener listener = create_listener(pipes, pipe_name);

  const auto executor = co_await asio::this_coro::executor;
  asio::local::stream_protocol::acceptor acceptor(executor);
  {
    platform::PipeHandle fd = listener.release_socket();
    boost::system::error_code ec;
    acceptor.assign(asio::local::stream_protocol(), fd.get(), ec);
    if (ec) throw Error(fmt::format("CreateNamedPipe({}): {}", pipe_name, pipe_error_text(ec)));
    (void)fd.release();  // the acceptor owns it now
  }

  for (;;) {
    std::optional<Accepted> accepted;
    try {
      accepted = co_await wait_for_client(acceptor);
    } catch (const boost::system::system_error& e) {
      if (e.code() == asio::error::operation_aborted) throw;
      BV_LOG_WARN(kLogTarget, texts.failed_wait, log::error_field("error", e));
    } catch (const WaitFailed& e) {
      BV_LOG_WARN(kLogTarget, texts.failed_wait, log::error_field("error", e));
      if (!e.worth_retrying()) throw;
    } catch (const std::exception& e) {
      BV_LOG_WARN(kLogTarget, texts.failed_wait, log::error_field("error", e));
    }
    if (!accepted) {
      co_await runtime::steady_sleep(kPipeConnectRetryDelay);
      continue;
    }
    on_client(std::move(accepted->connection), accepted->peer);
  }
}

}  // namespace brimvale::host_service::win::pipe
