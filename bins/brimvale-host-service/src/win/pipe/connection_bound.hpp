#pragma once
// Bounds on what peers can hold of a pipe server before it trusts them. A connection that
// never speaks would otherwise keep its descriptors and its task for ever: on the ui and
// agent pipes the handshake must end within kPipeHandshakeTimeout, and connections still in
// their handshake are bounded per account and in total; on the audio pipe (no handshake; an
// admitted agent may stay silent on it for its whole life) open connections are bounded per
// account. Admitted peers are bounded too: open ui connections per account and in all, and
// the bytes their unfinished requests hold (FrameByteBound). A connection over a bound is
// closed at once, unread; each burst of such refusals is logged once (WARN).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "brimvale/ipc/pipe_io.hpp"

namespace brimvale::host_service::win::pipe {

// How long a ui or agent peer has, from accept, to send its Hello and take the answer.
inline constexpr std::chrono::seconds kPipeHandshakeTimeout{5};
// Connections in their handshake on one pipe, per account and over all accounts.
inline constexpr std::size_t kPipeHandshakesPerAccountMax = 8;
inline constexpr std::size_t kPipeHandshakesTotalMax = 32;
// Open audio pipe connections per account (one agent per session needs one).
inline constexpr std::size_t kAudioConnectionsPerAccountMax = 8;
// Open ui pipe connections, from accept to close, per account and over all accounts: a desk
// needs one or two; every one holds descriptors and a task of the service.
inline constexpr std::size_t kUiConnectionsPerAccountMax = 16;
inline constexpr std::size_t kUiConnectionsTotalMax = 48;
// Bytes that the ui requests being read (and handled) may hold, per account and over all
// accounts: one frame of the largest size always fits, but no account holds the service's
// memory with frames it never completes.
inline constexpr std::size_t kUiFrameBytesPerAccountMax = 2 * std::size_t{16'777'216};
inline constexpr std::size_t kUiFrameBytesTotalMax = 4 * std::size_t{16'777'216};
// Refusals that follow each other closer than this are one burst, logged once.
inline constexpr std::chrono::seconds kBoundRefusalBurstGap{10};

inline constexpr std::string_view kHandshakeBoundLine =
    "too many pipe connections awaiting their handshake; refusing new ones";
inline constexpr std::string_view kAudioBoundLine = "too many audio pipe connections for this account; refusing new ones";
inline constexpr std::string_view kUiOpenBoundLine = "too many open ui pipe connections; refusing new ones";

// The error of a handshake that ran out of time: "handshake not completed within {} ms".
std::string handshake_timeout_text(std::chrono::steady_clock::duration timeout);

struct ConnectionLimits {
  std::size_t per_account = 0;
  std::optional<std::size_t> total;  // none: only the per-account bound
};

// Counts one pipe's connections per account. Thread-safe; shared by the accept loop and
// every connection task of that pipe.
class ConnectionBound {
 public:
  // `refusal_line` is the WARN text of a burst of refusals, logged with fields `pipe`, `uid`,
  // `account` and `total` (the counts that stood when the burst began).
  ConnectionBound(std::string_view pipe_name, std::string_view refusal_line, ConnectionLimits limits);

  // Counts one connection of `uid` for as long as the returned token lives; nullptr (and,
  // at the start of a burst, the WARN line) when that would pass a bound.
  std::shared_ptr<void> try_count(std::uint32_t uid);

  // The connections counted now, of one account and in all.
  std::size_t count_of(std::uint32_t uid) const;
  std::size_t total() const;

 private:
  struct State {
    mutable std::mutex mutex;
    std::map<std::uint32_t, std::size_t> per_account;
    std::size_t total = 0;
    std::optional<std::chrono::steady_clock::time_point> last_refusal;
  };
  std::string pipe_name_;
  std::string refusal_line_;
  ConnectionLimits limits_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// The bytes the frames being read on one pipe hold, per account and in all. Thread-safe;
// shared by every connection task of that pipe.
class FrameByteBound {
 public:
  explicit FrameByteBound(ConnectionLimits limits);

  // The budget of `uid`'s connections: a take passes when neither that account's bytes nor
  // all bytes would pass their bound.
  std::shared_ptr<ipc::FrameBudget> budget_of(std::uint32_t uid);

  // The bytes held now, of one account and in all.
  std::size_t held_by(std::uint32_t uid) const;
  std::size_t total() const;

  struct State {
    mutable std::mutex mutex;
    std::map<std::uint32_t, std::size_t> per_account;
    std::size_t total = 0;
  };

 private:
  ConnectionLimits limits_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace brimvale::host_service::win::pipe
