#pragma once
// Asynchronous operations of the QUIC handles on their way to the endpoint's strand and back: each
// gets an id so that a cancellation can name it, waits in a queue of its kind on the strand, and
// completes by posting to its own executor (never inline on the strand).
//
// The strand runs over the io_context's own executor type, and each operation carries its
// handler's executor as taken at initiation: posting through concrete executors lets Asio recycle
// the memory of every posted handler, where the polymorphic ones allocate on each hop.

#include <atomic>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>

namespace brimvale::transport::quic_detail {

namespace asio = boost::asio;
using boost::system::error_code;
using IoExecutor = asio::io_context::executor_type;
using Strand = asio::strand<IoExecutor>;

// A unique id for each asynchronous operation, so that a cancellation can name it.
inline std::uint64_t next_op_id() {
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

// One asynchronous operation on its way to the strand: its id, its completion handler and the
// executor that handler runs on.
template <class... Args>
struct Op {
  std::uint64_t id = 0;
  asio::any_completion_handler<void(Args...)> handler;
  asio::any_io_executor executor;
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
// slot may be touched. `executor` is the one the handler runs on.
template <class... Args, class Owner>
Op<Args...> make_erased_op(asio::any_completion_handler<void(Args...)> handler, asio::any_io_executor executor,
                           const Strand& strand, const std::shared_ptr<Owner>& owner) {
  Op<Args...> op{next_op_id(), std::move(handler), std::move(executor)};
  auto slot = asio::get_associated_cancellation_slot(op.handler);
  if (slot.is_connected()) {
    slot.template emplace<CancelHook<Owner>>(CancelHook<Owner>{strand, std::weak_ptr<Owner>(owner), op.id});
  }
  return op;
}
// For a stream operation, whose executor its handle took at initiation.
template <class Owner>
Op<error_code, std::size_t> make_op(IoCompletion completion, const Strand& strand, const std::shared_ptr<Owner>& owner) {
  return make_erased_op<error_code, std::size_t>(std::move(completion.handler), std::move(completion.executor), strand,
                                                owner);
}
// For a handler whose type is still known: its executor is taken from it, `fallback` if it has none.
template <class... Args, class Handler, class Owner>
Op<Args...> make_op(Handler&& handler, const asio::any_io_executor& fallback, const Strand& strand,
                    const std::shared_ptr<Owner>& owner) {
  asio::any_io_executor executor = asio::get_associated_executor(handler, fallback);
  return make_erased_op<Args...>(asio::any_completion_handler<void(Args...)>(std::forward<Handler>(handler)),
                                 std::move(executor), strand, owner);
}

// Pending operations of one signature, completed in FIFO order. Each keeps its handler's executor
// busy while it waits and completes by posting to that executor (never inline on the strand). The
// queue is a vector with a moving head, so that steady traffic reuses its storage.
template <class... Args>
class Waiters {
 public:
  bool empty() const { return head_ == entries_.size(); }
  std::size_t size() const { return entries_.size() - head_; }

  void add(Op<Args...> op) {
    asio::any_io_executor work = asio::prefer(op.executor, asio::execution::outstanding_work.tracked);
    entries_.emplace_back(op.id, std::move(op.handler), std::move(work));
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
    Entry(std::uint64_t i, asio::any_completion_handler<void(Args...)> h, asio::any_io_executor w)
        : id(i), handler(std::move(h)), work(std::move(w)) {}
    // Move-constructed only: the handler type has no assignment of its own, and its converting
    // constructor would wrap a handler it is given as an lvalue inside a new one, endlessly.
    Entry(Entry&&) noexcept = default;
    Entry& operator=(Entry&&) = delete;
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;

    std::uint64_t id;
    asio::any_completion_handler<void(Args...)> handler;
    asio::any_io_executor work;  // the handler's executor, kept busy while the operation waits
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
    // A plain function object, so that post asks the type-erased handler nothing.
    asio::post(e.work, [h = std::move(e.handler), a = std::tuple<Args...>(std::move(args)...)]() mutable {
      std::apply(std::move(h), std::move(a));
    });
  }

  std::vector<Entry> entries_;
  std::size_t head_ = 0;
};

// Completes one operation at once (posted, like any completion).
template <class... Args>
void complete_now(Op<Args...> op, const Args&... args) {
  Waiters<Args...> once;
  once.add(std::move(op));
  once.complete_all(args...);
}

}  // namespace brimvale::transport::quic_detail
