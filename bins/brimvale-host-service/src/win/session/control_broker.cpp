#include "win/session/control_broker.hpp"

#include <optional>
#include <utility>
#include <variant>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "brimvale/base/overloaded.hpp"
#include "brimvale/logging/logging.hpp"
#include "brimvale/runtime/supervisor.hpp"

namespace brimvale::host_service::win::session {

namespace asio = boost::asio;

ViewerRegistration::ViewerRegistration(std::shared_ptr<ViewerRegistry> registry, std::uint32_t viewer_id,
                                       ViewerQueueSender sender)
    : registry_(std::move(registry)), viewer_id_(viewer_id) {
  std::optional<ViewerQueueSender> replaced;  // released after the lock
  auto entries = registry_->lock();
  auto [it, inserted] = entries->try_emplace(viewer_id_, sender);
  if (!inserted) {
    replaced.emplace(std::move(it->second));
    it->second = std::move(sender);
  }
}

ViewerRegistration::ViewerRegistration(ViewerRegistration&& other) noexcept
    : registry_(std::move(other.registry_)), viewer_id_(other.viewer_id_) {}

ViewerRegistration::~ViewerRegistration() {
  if (!registry_) return;
  std::optional<ViewerQueueSender> removed;  // released after the lock
  auto entries = registry_->lock();
  if (auto it = entries->find(viewer_id_); it != entries->end()) {
    removed.emplace(std::move(it->second));
    entries->erase(it);
  }
}

OptText viewer_name(ViewerNames& names, std::uint32_t viewer_id) {
  auto entries = names.lock();
  if (auto it = entries->find(viewer_id); it != entries->end()) return it->second;
  return std::nullopt;
}

void send_to_viewer(ViewerRegistry& registry, std::uint32_t viewer_id, host_engine::SharedOutbound item) {
  auto entries = registry.lock();
  if (auto it = entries->find(viewer_id); it != entries->end()) (void)it->second.try_send(std::move(item));
}

namespace {

using BrokerTime = std::chrono::steady_clock::time_point;
namespace bc = broker_command;
namespace cr = proto::control_request;
namespace js = proto::join_state;

host_engine::SharedOutbound broker_item(proto::ControlRequest request) {
  return std::make_shared<const host_engine::ViewerOutbound>(host_engine::viewer_outbound::ControlRequest{std::move(request)});
}
host_engine::SharedOutbound broker_item(proto::JoinState state) {
  return std::make_shared<const host_engine::ViewerOutbound>(host_engine::viewer_outbound::JoinState{std::move(state)});
}

class ControlBroker {
 public:
  explicit ControlBroker(ControlBrokerInputs inputs) : in_(std::move(inputs)) {}

  asio::awaitable<void> run() {
    for (;;) {
      // Each pass takes at most one waiting command and then expires whatever is due, so
      // neither a stream of commands nor a run of deadlines holds the other back.
      bool worked = false;
      auto polled = in_.commands.try_recv();
      if (auto* command = std::get_if<BrokerCommand>(&polled)) {
        handle(std::move(*command));
        worked = true;
      } else if (std::holds_alternative<runtime::Closed>(polled)) {
        co_return;
      }
      const std::optional<BrokerTime> deadline = next_deadline();
      if (deadline && *deadline <= in_.clock.now()) {
        expire();
        worked = true;
      }
      if (worked) continue;
      if (!deadline) {
        std::optional<BrokerCommand> command = co_await in_.commands.recv();
        if (!command) co_return;
        handle(std::move(*command));
        continue;
      }
      // A command received as the deadline passes is kept, never dropped with the losing wait.
      std::optional<std::optional<BrokerCommand>> woke =
          co_await runtime::until(in_.clock.sleep_until(*deadline), in_.commands.recv());
      if (woke) {
        if (!*woke) co_return;
        handle(std::move(**woke));
      }
      // A finished sleep: the deadline is looked at on the next pass.
    }
  }

 private:
  struct PendingRequest {
    std::uint32_t requester = 0;
    BrokerTime deadline;
  };

  std::optional<BrokerTime> next_deadline() const {
    std::optional<BrokerTime> next;
    if (pending_request_) next = pending_request_->deadline;
    for (const auto& [joiner, deadline] : pending_joins_) {
      if (!next || deadline < *next) next = deadline;
    }
    return next;
  }

  std::uint32_t holder() const { return in_.control_holder.borrow(); }

  bool reachable(std::uint32_t viewer_id) {
    auto entries = in_.viewer_registry->lock();
    return entries->contains(viewer_id);
  }

  void tell(std::uint32_t viewer_id, host_engine::SharedOutbound item) {
    send_to_viewer(*in_.viewer_registry, viewer_id, std::move(item));
  }

  void handle(BrokerCommand command) {
    std::visit(Overloaded{
                   [&](const bc::Request& c) { on_request(c); },
                   [&](const bc::Grant& c) { on_grant(c); },
                   [&](const bc::Deny& c) { on_deny(c); },
                   [&](const bc::Join& c) { on_join(c); },
                   [&](const bc::Admit& c) { on_admit(c); },
               },
               static_cast<const BrokerCommand::variant&>(command));
  }

  void on_request(const bc::Request& c) {
    const std::uint32_t current = holder();
    if (current == c.from) return;
    if (!reachable(current)) {
      // Nobody holds control, or the holder has left: the asker takes it at once.
      in_.control_holder.send(c.from);
      BV_LOG_INFO(kSessionLogTarget, "control_broker: holder gone → control claimed instantly",
                  log::field("from", c.from), log::field("holder", current));
      return;
    }
    pending_request_ = PendingRequest{c.from, in_.clock.now() + kControlTimeout};
    tell(current, broker_item(cr::Requested{c.from, viewer_name(*in_.viewer_names, c.from)}));
    BV_LOG_INFO(kSessionLogTarget, "control_broker: request pending; notified holder", log::field("from", c.from),
                log::field("holder", current));
  }

  bool answers_pending(std::uint32_t from, std::uint32_t target) const {
    return holder() == from && pending_request_ && pending_request_->requester == target;
  }

  void on_grant(const bc::Grant& c) {
    if (!answers_pending(c.from, c.target)) return;
    pending_request_.reset();
    in_.control_holder.send(c.target);
    BV_LOG_INFO(kSessionLogTarget, "control_broker: control granted", log::field("from", c.from),
                log::field("target", c.target));
  }

  void on_deny(const bc::Deny& c) {
    if (!answers_pending(c.from, c.target)) return;
    pending_request_.reset();
    tell(c.target, broker_item(cr::Denied{}));
    BV_LOG_INFO(kSessionLogTarget, "control_broker: request denied by holder", log::field("from", c.from),
                log::field("target", c.target));
  }

  void on_join(const bc::Join& c) {
    const std::uint32_t incumbent = holder();
    pending_joins_[c.from] = in_.clock.now() + kControlTimeout;
    OptText name = viewer_name(*in_.viewer_names, c.from);
    tell(c.from, broker_item(js::Pending{}));
    tell(incumbent, broker_item(js::Requested{c.from, std::move(name)}));
    BV_LOG_INFO(kSessionLogTarget, "control_broker: join pending; notified incumbent", log::field("from", c.from),
                log::field("incumbent", incumbent));
  }

  void on_admit(const bc::Admit& c) {
    if (holder() != c.from) return;
    auto it = pending_joins_.find(c.target);
    if (it == pending_joins_.end()) return;
    pending_joins_.erase(it);
    tell(c.target, c.allow ? broker_item(js::Admitted{}) : broker_item(js::Denied{}));
    BV_LOG_INFO(kSessionLogTarget, "control_broker: join admitted/denied", log::field("from", c.from),
                log::field("target", c.target), log::field("allow", c.allow));
  }

  void expire() {
    const BrokerTime now = in_.clock.now();
    if (pending_request_ && pending_request_->deadline <= now) {
      const std::uint32_t requester = pending_request_->requester;
      pending_request_.reset();
      const std::uint32_t current = holder();
      tell(requester, broker_item(cr::Denied{}));
      tell(current, broker_item(cr::Denied{}));
      BV_LOG_INFO(kSessionLogTarget, "control_broker: request timed out → auto-denied", log::field("req", requester),
                  log::field("holder", current));
    }
    for (auto it = pending_joins_.begin(); it != pending_joins_.end();) {
      if (it->second > now) {
        ++it;
        continue;
      }
      const std::uint32_t joiner = it->first;
      it = pending_joins_.erase(it);
      const std::uint32_t current = holder();
      tell(joiner, broker_item(js::Denied{}));
      tell(current, broker_item(js::Withdrawn{joiner}));
      BV_LOG_INFO(kSessionLogTarget, "control_broker: join timed out → auto-denied", log::field("joiner", joiner),
                  log::field("incumbent", current));
    }
  }

  ControlBrokerInputs in_;
  std::optional<PendingRequest> pending_request_;
  std::map<std::uint32_t, BrokerTime> pending_joins_;
};

}  // namespace

asio::awaitable<void> control_broker(ControlBrokerInputs inputs) {
  ControlBroker broker(std::move(inputs));
  co_await broker.run();
}

}  // namespace brimvale::host_service::win::session
