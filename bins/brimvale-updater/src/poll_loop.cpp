#include "poll_loop.hpp"

#include <algorithm>
#include <array>
#include <filesystem>
#include <string>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "brimvale/base/error.hpp"
#include "brimvale/logging/logging.hpp"
#include "http_client.hpp"
#include "mode.hpp"
#include "probation.hpp"
#include "state.hpp"

namespace brimvale::updater {
namespace {

namespace asio = boost::asio;
using std::chrono::steady_clock;

constexpr std::string_view kInsecureModeValueName = "InsecureMode";

// The loop's events in the order they are examined from a random start.
enum class LoopEvent : std::size_t { Shutdown, Poll, Ticker };
constexpr std::size_t kLoopEventCount = 3;

// `at + by`, or the clock's end when that would not fit.
steady_clock::time_point saturating_add(steady_clock::time_point at, steady_clock::duration by) {
  if (by > steady_clock::time_point::max() - at) return steady_clock::time_point::max();
  return at + by;
}

// A period in the steady clock's unit; periods too long for it become the longest one.
steady_clock::duration clock_period(std::chrono::seconds period) {
  constexpr auto kLongest = std::chrono::duration_cast<std::chrono::seconds>(steady_clock::duration::max());
  if (period >= kLongest) return steady_clock::duration::max();
  return std::chrono::duration_cast<steady_clock::duration>(period);
}

// The period of the next poll: the stored one, or the default when the state cannot be read.
std::chrono::seconds next_poll_period(const platform::Folders& folders) {
  try {
    return stored_poll_interval(folders);
  } catch (const std::exception&) {
    BV_LOG_WARN(kServiceMainLogTarget, "couldn't read state; using default poll interval",
                log::display("error", own_text(std::current_exception())));
    return kDefaultPollInterval;
  }
}

std::optional<std::filesystem::path> approval_flag_path(const platform::Folders& folders) {
  try {
    return updater_dir(folders) / kApprovalFlagFileName;
  } catch (const std::exception&) {
    BV_LOG_WARN(kServiceMainLogTarget, "couldn't resolve approval flag path; admin-click expedite disabled",
                log::display("error", own_text(std::current_exception())));
    return std::nullopt;
  }
}

// Something is there when its metadata can be read (a link is followed).
bool approval_flag_present(const std::optional<std::filesystem::path>& flag) {
  if (!flag) return false;
  std::error_code ec;
  const auto status = std::filesystem::status(*flag, ec);
  return !ec && std::filesystem::exists(status);
}

}  // namespace

void ShutdownSignal::set() noexcept {
  if (set_.exchange(true, std::memory_order_acq_rel)) return;
  notify_.notify_waiters();
}

asio::awaitable<void> ShutdownSignal::wait() {
  auto registration = notify_.prepare();
  if (is_set()) co_return;
  co_await registration.wait();
}

asio::awaitable<void> SteadyLoopClock::wait_until(steady_clock::time_point deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  co_await timer.async_wait(asio::use_awaitable);
}

void TickSchedule::take() noexcept { next_ = saturating_add(next_, period_); }

std::chrono::seconds stored_poll_interval(const platform::Folders& folders) {
  const UpdaterState state = load_state(folders);
  if (!state.poll_interval_secs || *state.poll_interval_secs == 0) return kDefaultPollInterval;
  constexpr auto kLongest = static_cast<std::uint64_t>(std::chrono::seconds::max().count());
  return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(std::min(*state.poll_interval_secs, kLongest)));
}

bool read_insecure_mode(const platform::Registry& registry) {
  try {
    const auto value = registry.get_value(kInstallKey, kInsecureModeValueName);
    const std::string* text = value ? value->text() : nullptr;
    if (text == nullptr) return false;
    std::string_view shown = *text;
    while (!shown.empty() && shown.back() == '\0') shown.remove_suffix(1);
    return shown == "1";
  } catch (const std::exception&) {
    return false;
  }
}

asio::awaitable<void> poll_loop(const PollLoopEnv& env, ShutdownSignal& shutdown) {
  using namespace asio::experimental::awaitable_operators;
  const UpdaterContext& context = *env.context;
  const platform::Host& host = *context.host;

  with_context("ensure_dirs", [&] { ensure_dirs(host.folders()); });
  const HttpClient client = with_context("build HTTP client", [&] {
    return build_http_client()
        .timeout(kDefaultRequestTimeout)
        .allow_insecure(read_insecure_mode(host.registry()))
        .build();
  });
  const PipelineEnv pipeline{&context, &client, env.consent};

  SteadyLoopClock steady;
  LoopClock& clock = env.clock ? *env.clock : steady;
  TickSchedule poll(clock.now(), kPlaceholderPollPeriod);
  TickSchedule ticker(clock.now(), kTickerPeriod);
  // The ticker's first tick is immediate and taken here, so its next falls 5 s from now.
  co_await clock.wait_until(ticker.next());
  ticker.take();

  const std::optional<std::filesystem::path> flag = approval_flag_path(host.folders());

  // Without a test's choice the examination starts after the event taken last, so that a ready
  // event never waits behind another twice.
  std::size_t after_last = 0;
  const auto first_examined = [&](std::size_t count) -> std::size_t {
    if (env.first_examined) return env.first_examined(count) % count;
    return after_last % count;
  };

  for (;;) {
    const steady_clock::time_point now = clock.now();
    const std::array<bool, kLoopEventCount> ready{shutdown.is_set(), poll.due(now), ticker.due(now)};
    if (!ready[0] && !ready[1] && !ready[2]) {
      const steady_clock::time_point wake = std::min(poll.next(), ticker.next());
      co_await (shutdown.wait() || clock.wait_until(wake));
      continue;
    }
    const std::size_t start = first_examined(kLoopEventCount);
    std::size_t chosen = start;
    while (!ready[chosen]) chosen = (chosen + 1) % kLoopEventCount;
    after_last = (chosen + 1) % kLoopEventCount;

    switch (static_cast<LoopEvent>(chosen)) {
      case LoopEvent::Shutdown:
        BV_LOG_INFO(kServiceMainLogTarget, "shutdown signalled; exiting poll loop");
        co_return;
      case LoopEvent::Poll: {
        // A fresh timer of the stored period from now, its immediate tick taken: the next poll
        // falls one period after this moment, however long the iteration takes.
        poll = TickSchedule(clock.now(), clock_period(next_poll_period(host.folders())));
        poll.take();
        co_await poll_iteration(pipeline);
        break;
      }
      case LoopEvent::Ticker:
        ticker.take();
        if (approval_flag_present(flag)) {
          BV_LOG_INFO(kServiceMainLogTarget, "approval flag detected; expediting poll");
          co_await poll_iteration(pipeline);
        }
        co_await check_probation(context);
        break;
    }
  }
}

}  // namespace brimvale::updater
