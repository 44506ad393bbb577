#include "main/shared_state.hpp"

#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace brimvale::capture_agent {
namespace {

// Runs one awaitable to its end on a context private to the calling thread.
template <class T>
T run_here(boost::asio::awaitable<T> op) {
  boost::asio::io_context context;
  auto guard = boost::asio::make_work_guard(context);
  std::optional<T> result;
  std::exception_ptr failure;
  boost::asio::co_spawn(context, std::move(op), [&](std::exception_ptr e, T value) {
    failure = e;
    if (!e) result = std::move(value);
    guard.reset();
  });
  context.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

}  // namespace

void StopWake::pause(std::chrono::milliseconds pause) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, pause, [this] { return stopped_; });
}

void StopWake::stop() {
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
  }
  changed_.notify_all();
}

void CaptureDemand::request() {
  {
    std::lock_guard lock(mutex_);
    if (requested_) return;
    requested_ = true;
  }
  changed_.notify_all();
}

void CaptureDemand::stop() {
  over_ = true;
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
  }
  changed_.notify_all();
}

bool CaptureDemand::wait_requested() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return requested_ || stopped_; });
  return requested_;
}

void CaptureDemand::capture_started() {
  {
    std::lock_guard lock(mutex_);
    started_ = true;
  }
  changed_.notify_all();
}

void CaptureDemand::capture_ended() {
  over_ = true;
  {
    std::lock_guard lock(mutex_);
    ended_ = true;
  }
  changed_.notify_all();
}

bool CaptureDemand::wait_capture_started() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return started_ || ended_ || stopped_; });
  return started_ && !stopped_;
}

void CaptureDemand::cursor_pass_done() {
  {
    std::lock_guard lock(mutex_);
    if (cursor_pass_) return;
    cursor_pass_ = true;
  }
  changed_.notify_all();
}

void CaptureDemand::wait_cursor_pass(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, limit, [this] { return cursor_pass_ || stopped_; });
}

bool blocking_send(EventSender& sender, proto::AgentEvent event) {
  return run_here(sender.send(std::move(event)));
}

}  // namespace brimvale::capture_agent
