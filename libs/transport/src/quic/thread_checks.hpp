#pragma once
// Debug-build checks of the QUIC core's thread contracts: the state behind the handles is touched
// only on its endpoint's strand, and a stream half has at most one read and one write outstanding.
// Without NDEBUG a broken contract prints which one and where, then aborts; with NDEBUG the checks
// do nothing, but they are compiled in both builds so that neither rots.

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "quic/async_ops.hpp"

namespace brimvale::transport::quic_detail {

#ifdef NDEBUG
inline constexpr bool kCheckThreadContracts = false;
#else
inline constexpr bool kCheckThreadContracts = true;
#endif

[[noreturn]] inline void thread_contract_broken(const char* contract, const char* where) noexcept {
  std::fprintf(stderr, "QUIC thread contract broken: %s (in %s)\n", contract, where);
  std::fflush(stderr);
  std::abort();
}

inline void expect_on_strand(const Strand& strand, const char* where) noexcept {
  if constexpr (kCheckThreadContracts) {
    if (!strand.running_in_this_thread()) thread_contract_broken("runs on the endpoint's strand only", where);
  }
}

// Marks one kind of operation on a stream half (its reads, or its writes) as outstanding from the
// call that starts it, in the caller's thread, until the strand completes it; starting a second one
// in between breaks the contract. The flag exists in both builds and is only touched in debug ones.
class OneAtATime {
 public:
  void begin(const char* contract, const char* where) noexcept {
    if constexpr (kCheckThreadContracts) {
      if (busy_.exchange(true, std::memory_order_acq_rel)) thread_contract_broken(contract, where);
    }
  }
  // On the strand, before the operation's completion is posted (so before its caller can start
  // the next one).
  void end() noexcept {
    if constexpr (kCheckThreadContracts) busy_.store(false, std::memory_order_release);
  }

 private:
  std::atomic<bool> busy_{false};
};

}  // namespace brimvale::transport::quic_detail

// Checks, in a debug build, that the enclosing function runs on `strand`.
#define BRIMVALE_QUIC_STRAND_ONLY(strand) \
  ::brimvale::transport::quic_detail::expect_on_strand((strand), __PRETTY_FUNCTION__)
