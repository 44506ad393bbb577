#include "win/pipe/connection_bound.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "brimvale/logging/logging.hpp"
#include "win/pipe/pipe_log.hpp"

namespace brimvale::host_service::win::pipe {

namespace {

// One counted connection: uncounted when it goes.
template <class State>
struct Counted {
  Counted(std::shared_ptr<State> state, std::uint32_t uid) : state(std::move(state)), uid(uid) {}
  Counted(const Counted&) = delete;
  Counted& operator=(const Counted&) = delete;
  ~Counted() {
    std::lock_guard lock(state->mutex);
    auto it = state->per_account.find(uid);
    if (it != state->per_account.end() && --it->second == 0) state->per_account.erase(it);
    --state->total;
  }
  std::shared_ptr<State> state;
  std::uint32_t uid;
};

// One account's share of a FrameByteBound.
class AccountBudget final : public ipc::FrameBudget {
 public:
  AccountBudget(std::shared_ptr<FrameByteBound::State> state, std::uint32_t uid, ConnectionLimits limits)
      : state_(std::move(state)), uid_(uid), limits_(limits) {}

  bool try_take(std::size_t bytes) override {
    std::lock_guard lock(state_->mutex);
    std::size_t& account = state_->per_account[uid_];
    const bool over = account + bytes > limits_.per_account || (limits_.total && state_->total + bytes > *limits_.total);
    if (over) {
      if (account == 0) state_->per_account.erase(uid_);
      return false;
    }
    account += bytes;
    state_->total += bytes;
    return true;
  }

  void give_back(std::size_t bytes) noexcept override {
    std::lock_guard lock(state_->mutex);
    auto it = state_->per_account.find(uid_);
    if (it != state_->per_account.end()) {
      it->second -= std::min(it->second, bytes);
      if (it->second == 0) state_->per_account.erase(it);
    }
    state_->total -= std::min(state_->total, bytes);
  }

 private:
  std::shared_ptr<FrameByteBound::State> state_;
  std::uint32_t uid_;
  ConnectionLimits limits_;
};

}  // namespace

FrameByteBound::FrameByteBound(ConnectionLimits limits) : limits_(limits) {}

std::shared_ptr<ipc::FrameBudget> FrameByteBound::budget_of(std::uint32_t uid) {
  return std::make_shared<AccountBudget>(state_, uid, limits_);
}

std::size_t FrameByteBound::held_by(std::uint32_t uid) const {
  std::lock_guard lock(state_->mutex);
  auto it = state_->per_account.find(uid);
  return it == state_->per_account.end() ? 0 : it->second;
}

std::size_t FrameByteBound::total() const {
  std::lock_guard lock(state_->mutex);
  return state_->total;
}

std::string handshake_timeout_text(std::chrono::steady_clock::duration timeout) {
  return fmt::format("handshake not completed within {} ms",
                     std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count());
}

ConnectionBound::ConnectionBound(std::string_view pipe_name, std::string_view refusal_line, ConnectionLimits limits)
    : pipe_name_(pipe_name), refusal_line_(refusal_line), limits_(limits) {}

std::shared_ptr<void> ConnectionBound::try_count(std::uint32_t uid) {
  std::size_t account = 0;
  std::size_t total = 0;
  {
    std::lock_guard lock(state_->mutex);
    account = state_->per_account[uid];
    total = state_->total;
    const bool over = account >= limits_.per_account || (limits_.total && total >= *limits_.total);
    if (!over) {
      ++state_->per_account[uid];
      ++state_->total;
      return std::make_shared<Counted<State>>(state_, uid);
    }
    if (account == 0) state_->per_account.erase(uid);
    const auto now = std::chrono::steady_clock::now();
    const bool burst_goes_on = state_->last_refusal && now - *state_->last_refusal < kBoundRefusalBurstGap;
    state_->last_refusal = now;
    if (burst_goes_on) return nullptr;
  }
  BV_LOG_WARN(kLogTarget, refusal_line_, log::field("pipe", pipe_name_), log::field("uid", uid),
              log::field("account", account), log::field("total", total));
  return nullptr;
}

std::size_t ConnectionBound::count_of(std::uint32_t uid) const {
  std::lock_guard lock(state_->mutex);
  auto it = state_->per_account.find(uid);
  return it == state_->per_account.end() ? 0 : it->second;
}

std::size_t ConnectionBound::total() const {
  std::lock_guard lock(state_->mutex);
  return state_->total;
}

}  // namespace brimvale::host_service::win::pipe
