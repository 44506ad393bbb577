#include "desktop_watch.hpp"

#include <pthread.h>

#include <exception>
#include <system_error>
#include <utility>

#include "brimvale/logging/logging.hpp"

namespace brimvale::host_session {

namespace {

constexpr std::string_view kWatchLogTarget = "brimvale_host_session::capture_loop";

std::optional<bool> read_once(const std::function<bool()>& read) {
  try {
    return read();
  } catch (const std::exception& e) {
    BV_LOG_DEBUG(kWatchLogTarget, "input desktop not read", log::error_field("error", e));
    return std::nullopt;
  }
}

}  // namespace

DesktopWatch::DesktopWatch(std::function<bool()> read) : read_(std::move(read)) {}

DesktopWatch::~DesktopWatch() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void DesktopWatch::request() {
  if (!in_place_ && !thread_.joinable()) {
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error& e) {
      BV_LOG_WARN(kWatchLogTarget, "input desktop watch not started; reading on the encode thread",
                  log::error_field("error", e));
      in_place_ = true;
    }
  }
  if (in_place_) {
    const std::optional<bool> answer = read_once(read_);
    std::lock_guard lock(mutex_);
    if (answer) answer_ = answer;
    return;
  }
  {
    std::lock_guard lock(mutex_);
    requested_ = true;
  }
  wake_.notify_one();
}

std::optional<bool> DesktopWatch::take() {
  std::lock_guard lock(mutex_);
  return std::exchange(answer_, std::nullopt);
}

void DesktopWatch::run() {
  (void)pthread_setname_np(pthread_self(), "gf-desktop-poll");
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return requested_ || stopping_; });
    if (stopping_) return;
    requested_ = false;
    lock.unlock();
    const std::optional<bool> answer = read_once(read_);
    lock.lock();
    if (answer) answer_ = answer;
  }
}

}  // namespace brimvale::host_session
