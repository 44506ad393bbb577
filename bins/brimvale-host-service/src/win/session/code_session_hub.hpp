#pragma once
// The code-session hub: the shared cells through which the desk-app request handler, the
// heartbeat, the session task and the relay sessions agree on the one code-mode session the
// machine offers at a time. Data and small operations only; it owns no task and does no I/O.
//
// Every handle is shared (the cells live as long as their last holder) and usable from any
// thread. Each lock is held only for one copy or update, never across a wait, and no
// operation here holds two hub locks at once.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "brimvale/base/uuid.hpp"
#include "brimvale/proto/ui.hpp"
#include "brimvale/runtime/broadcast.hpp"
#include "brimvale/runtime/watch.hpp"

namespace brimvale::host_service::win::session {

using OptText = std::optional<std::string>;
// A flag that may be unset: each consumer decides what unset means.
using TriState = std::optional<bool>;
using proto::CodeSessionPhase;

// Slots of the code-session event broadcast; a receiver further behind loses the oldest.
inline constexpr std::size_t kCodeEventsCapacity = 64;

// A mutex-guarded value that remembers when a holder failed while holding it ("poisoned").
// A poisoned cell stays usable: lock() still hands out the value and says it is poisoned.
template <class T>
class PoisonableMutex {
 public:
  // Holds the lock; unlocks on destruction and poisons the cell when destroyed by a throw.
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : cell_(std::exchange(other.cell_, nullptr)), lock_(std::move(other.lock_)), unwinding_(other.unwinding_) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (cell_ && std::uncaught_exceptions() > unwinding_) cell_->poisoned_ = true;
    }
    // True when a previous holder failed while holding the cell.
    bool poisoned() const { return cell_->poisoned_; }
    T& operator*() const { return cell_->value_; }
    T* operator->() const { return &cell_->value_; }

   private:
    friend class PoisonableMutex;
    explicit Guard(PoisonableMutex& cell)
        : cell_(&cell), lock_(cell.mutex_), unwinding_(std::uncaught_exceptions()) {}
    PoisonableMutex* cell_;
    std::unique_lock<std::mutex> lock_;
    int unwinding_;
  };

  PoisonableMutex() = default;
  explicit PoisonableMutex(T value) : value_(std::move(value)) {}
  PoisonableMutex(const PoisonableMutex&) = delete;
  PoisonableMutex& operator=(const PoisonableMutex&) = delete;

  // Blocks until the lock is free; never fails.
  Guard lock() { return Guard(*this); }

 private:
  std::mutex mutex_;
  T value_{};
  bool poisoned_ = false;
};

// Everything one code-mode session needs, in the field order of the desk app's request.
struct CodeSessionRequest {
  std::string relay_addr;  // host:port of the relay to register with
  std::string password;    // the pairing password the viewer must present (a secret)
  OptText desired_code;    // nine digits asked of the relay
  std::optional<Uuid> owner_device_id;
  OptText relay_tls_fingerprint;
  OptText code_mode_access;
  OptText blackout_window_classes;  // passed on unchanged, one entry per line
  OptText blackout_title_patterns;  // passed on unchanged, one entry per line
  TriState rotate_password_on_disconnect;
  TriState rotate_code_on_disconnect;
  TriState lock_host_on_disconnect;
  TriState remove_remote_wallpaper;
  TriState show_remote_cursor;
  TriState allow_input_blocking;
  TriState allow_audio;
  TriState allow_blackout;
  TriState allow_clipboard;
  TriState allow_file_transfer;
  TriState restrict_file_transfer_to_home;
  TriState multi_viewer;
  bool operator==(const CodeSessionRequest&) const = default;
};

// The current state of the code-mode session, as a freshly connected desk app is told it.
struct CodeSessionSnapshot {
  CodeSessionPhase status = CodeSessionPhase::Idle;
  OptText code;
  OptText password;  // set by the session task when it starts driving a request (a secret)
  OptText message;
  OptText viewer_name;
  OptText viewer_phone;
  OptText viewer_avatar;
  bool operator==(const CodeSessionSnapshot&) const = default;
};

namespace code_event {
struct Connecting {
  bool operator==(const Connecting&) const = default;
};
struct Waiting {
  std::string code;
  OptText rejected_code;  // the code asked for when the relay assigned another
  bool operator==(const Waiting&) const = default;
};
struct Paired {
  OptText viewer_name;
  OptText viewer_phone;
  OptText viewer_avatar;
  bool operator==(const Paired&) const = default;
};
struct Reconnecting {
  bool operator==(const Reconnecting&) const = default;
};
struct Idle {
  bool operator==(const Idle&) const = default;
};
struct Error {
  std::string message;
  bool operator==(const Error&) const = default;
};
}  // namespace code_event

// One phase change of the code-mode session, in phase order.
using CodeSessionEvent = std::variant<code_event::Connecting, code_event::Waiting, code_event::Paired,
                                      code_event::Reconnecting, code_event::Idle, code_event::Error>;

// The service's host status: the session of the agent serving the relay session, and the
// relay and viewer connection. Lives in the `host_status` watch the service body creates.
struct HostStatus {
  std::optional<std::uint32_t> active_user_session;
  bool connected_to_relay = false;
  bool paired_with_viewer = false;
  bool operator==(const HostStatus&) const = default;
};

using CodeRequestSlot = PoisonableMutex<std::optional<CodeSessionRequest>>;
using CodeStateCell = PoisonableMutex<CodeSessionSnapshot>;

// The four shared handles. Copying the hub copies the handles (all copies share the cells).
struct CodeSessionHub {
  std::shared_ptr<CodeRequestSlot> code_request;
  runtime::BroadcastSender<CodeSessionEvent> code_events;
  std::shared_ptr<CodeStateCell> code_state;
  runtime::WatchSender<std::uint64_t> cancel_epoch;
};

// A new hub: empty slot, a broadcast of kCodeEventsCapacity slots without receivers, an idle
// snapshot with every text absent, and an epoch of 0 without receivers. Never fails.
CodeSessionHub new_code_session_hub();

// Takes the request out of the slot (left empty). Throws Error "code_request mutex
// poisoned" when the slot is poisoned.
std::optional<CodeSessionRequest> take_code_request(CodeRequestSlot& slot);
// Stores `request` only when the slot is empty: true when stored. Throws as take_code_request.
bool fill_code_request_if_empty(CodeRequestSlot& slot, CodeSessionRequest request);

// A copy of the snapshot; nullopt when the cell is poisoned.
std::optional<CodeSessionSnapshot> read_code_state(CodeStateCell& cell);

// Applies `event` to the snapshot under its lock, releases it, then sends the event (with no
// receiver the event is discarded; the snapshot change stands). Throws Error "code state
// cell poisoned" (nothing changed, nothing sent) when the cell is poisoned.
void publish_code_state(runtime::BroadcastSender<CodeSessionEvent>& code_events, CodeStateCell& code_state,
                        CodeSessionEvent event);

// Adds one to the epoch and wakes every receiver, whether or not anyone watches.
void bump_cancel_epoch(runtime::WatchSender<std::uint64_t>& cancel_epoch);

// What the relay session learns of its code and its viewer.
namespace relay_code_update {
struct Registered {
  std::string code;
  OptText rejected_code;
};
struct Viewer {
  OptText name;
  OptText phone;
  OptText avatar;
};
}  // namespace relay_code_update
using RelayCodeUpdate = std::variant<relay_code_update::Registered, relay_code_update::Viewer>;

// What a relay session binds `update_code_state_from_relay` to.
struct RelayCodeBinding {
  runtime::BroadcastSender<CodeSessionEvent> code_events;
  std::shared_ptr<CodeStateCell> code_state;
  runtime::WatchSender<HostStatus> host_status;
  std::uint32_t agent_session_id = 0;
  // Records the primary viewer's display name under the relay session's own lock
  // (replacing an earlier one); throws when that lock is unusable.
  std::function<void(const OptText& name)> record_primary_viewer_name;
};

// Registered: publishes Waiting {code, rejected_code}. Viewer: sets host_status (kept even
// without a reader) to {agent session, connected, paired}, records the name, publishes Paired.
// Throws what publish_code_state and the name recorder throw.
void update_code_state_from_relay(RelayCodeBinding& binding, const RelayCodeUpdate& update);

}  // namespace brimvale::host_service::win::session
