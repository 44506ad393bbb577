#pragma once
// Asynchronous operations of the QUIC handles on their way to the endpoint's strand and back: each
// gets an id so that a cancellation can name it, waits in a queue of its kind on the strand, and
// completes by posting to its own executor (never inline on the strand).

#include <atomic>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/any_completion_executor.hpp>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>

namespace brimvale::transport::quic_detail {

namespace asio = boost::asio;
using boost::system::error_code;
using Strand = asio::strand<asio::any_io_executor>;

// A unique id for each asynchronous operation, so that a cancellation can name it.
inline std::uint64_t next_op_id() {
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

// One asynchronous operation on its way to the strand: its id and its completion handler.
template <class... Args>
struct Op {
  std::uint64_t id = 0;
  asio::any_completion_handler<void(Args...)> handler;
};

// What a cancelled operation completes with: operation_aborted, as an error code or an exception.
template <class First, class... Rest>
std::tuple<First, Rest...> aborted_args() {
  if constexpr (std::is_same_v<First, error_code>) {
    return {error_code(asio::error::operation_aborted), Rest{}...};
  } else {
    return {std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted)), Rest{}...};
  }
}

// Sits in the caller's cancellation slot; a cancellation is passed to the strand by operation id
// (`Owner::cancel_op`), where the operation completes as aborted unless it completed already.
template <class Owner>
struct CancelHook {
  Strand strand;
  std::weak_ptr<Owner> owner;
  std::uint64_t id;
  void operator()(asio::cancellation_type type) const {
    if ((type & (asio::cancellation_type::terminal | asio::cancellation_type::partial |
                 asio::cancellation_type::total)) == asio::cancellation_type::none) {
      return;
    }
    asio::post(strand, [owner = owner, id = id] {
      if (auto o = owner.lock()) o->cancel_op(id);
    });
  }
};

// Wraps an initiation's handler in the initiating thread, the only place where its cancellation
// slot may be touched.
template <class... Args, class Handler, class Owner>
Op<Args...> make_op(Handler&& handler, const Strand& strand, const std::shared_ptr<Owner>& owner) {
  Op<Args...> op{next_op_id(), asio::any_completion_handler<void(Args...)>(std::forward<Handler>(handler))};
  auto slot = asio::get_associated_cancellation_slot(op.handler);
  if (slot.is_connected()) {
    slot.template emplace<CancelHook<Owner>>(CancelHook<Owner>{strand, std::weak_ptr<Owner>(owner), op.id});
  }
  return op;
}

// Pending operations of one signature, completed in FIFO order. Each keeps its handler's executor
// busy while it waits and completes by posting to that executor (never inline on the strand).
// Pending operations of one signature, completed in FIFO order. Each keeps its handler's executor
// busy while it waits and completes by posting to that executor (never inline on the strand). The
// queue is a vector with a moving head, so that steady traffic reuses its storage.
template <class... Args>
class Waiters {
 public:
  bool empty() const { return head_ == entries_.size(); }
  std::size_t size() const { return entries_.size() - head_; }

  void add(Op<Args...> op, const asio::any_io_executor& io) {
    asio::any_completion_executor work =
        asio::prefer(asio::get_associated_executor(op.handler, io), asio::execution::outstanding_work.tracked);
    entries_.emplace_back(op.id, std::move(op.handler), io, std::move(work));
  }

  // Completes the oldest operation.
  void complete_front(Args... args) {
    Entry e = std::move(entries_[head_]);
    pop_front();
    deliver(std::move(e), std::move(args)...);
  }

  // Completes every operation with the same (copyable) arguments.
  void complete_all(const Args&... args) {
    std::vector<Entry> entries;
    entries.reserve(size());
    for (std::size_t i = head_; i < entries_.size(); ++i) entries.emplace_back(std::move(entries_[i]));
    entries_.clear();
    head_ = 0;
    for (auto& e : entries) deliver(std::move(e), args...);
  }

  bool contains(std::uint64_t id) const {
    for (std::size_t i = head_; i < entries_.size(); ++i) {
      if (entries_[i].id == id) return true;
    }
    return false;
  }

  // Completes operation `id` as aborted; false when it is not here (any more).
  bool cancel(std::uint64_t id) {
    for (std::size_t i = head_; i < entries_.size(); ++i) {
      if (entries_[i].id == id) {
        Entry e = std::move(entries_[i]);
        keep_all_but(i);
        std::apply([&](auto&&... a) { deliver(std::move(e), std::move(a)...); }, aborted_args<Args...>());
        return true;
      }
    }
    return false;
  }

 private:
  struct Entry {
    Entry(std::uint64_t i, asio::any_completion_handler<void(Args...)> h, asio::any_io_executor x,
          asio::any_completion_executor w)
        : id(i), handler(std::move(h)), io(std::move(x)), work(std::move(w)) {}
    // Move-constructed only: the handler type has no assignment of its own, and its converting
    // constructor would wrap a handler it is given as an lvalue inside a new one, endlessly.
    Entry(Entry&&) noexcept = default;
    Entry& operator=(Entry&&) = delete;
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;

    std::uint64_t id;
    asio::any_completion_handler<void(Args...)> handler;
    asio::any_io_executor io;
    asio::any_completion_executor work;
  };

  void pop_front() {
    ++head_;
    if (head_ == entries_.size()) {
      entries_.clear();  // keeps the capacity
      head_ = 0;
    } else if (head_ >= 32 && head_ * 2 >= entries_.size()) {
      keep_all_but(entries_.size());
    }
  }

  // Keeps the live entries except the one at `skip` (rare: a cancellation or a long queue).
  void keep_all_but(std::size_t skip) {
    std::vector<Entry> kept;
    kept.reserve(entries_.capacity());
    for (std::size_t i = head_; i < entries_.size(); ++i) {
      if (i != skip) kept.emplace_back(std::move(entries_[i]));
    }
    entries_.swap(kept);
    head_ = 0;
  }

  static void deliver(Entry e, Args... args) {
    asio::post(e.io, asio::append(std::move(e.handler), std::move(args)...));
  }

  std::vector<Entry> entries_;
  std::size_t head_ = 0;
};

// Completes one operation at once (posted, like any completion).
template <class... Args>
void complete_now(Op<Args...> op, const asio::any_io_executor& io, const Args&... args) {
  Waiters<Args...> once;
  once.add(std::move(op), io);
  once.complete_all(args...);
}

}  // namespace brimvale::transport::quic_detail
