#pragma once
// The desk's picture of the code-mode session as the pages see it: the payload of the
// frontend event "session-event" and the answer of last_session_event. A value: each change
// builds a new one, nothing edits a published snapshot.

#include <optional>
#include <string>

#include "brimvale/proto/ui.hpp"

namespace brimvale::desk {

struct SessionRelay {
  std::string display_name;
  std::string region;
  bool operator==(const SessionRelay&) const = default;
};

struct SessionSnapshot {
  proto::CodeSessionPhase status = proto::CodeSessionPhase::Idle;
  std::optional<std::string> code;
  std::optional<std::string> password;
  std::optional<std::string> message;
  std::optional<SessionRelay> relay;
  std::optional<std::string> rejected_code;
  std::optional<std::string> viewer_name;
  std::optional<std::string> viewer_phone;
  std::optional<std::string> viewer_avatar;
  bool operator==(const SessionSnapshot&) const = default;
};

// The snapshot of an idle desk: status idle, nothing else.
SessionSnapshot idle_session_snapshot();

// The snapshot of one pushed code-session status: every pushed value whatever the phase,
// no relay, nothing of an earlier snapshot.
SessionSnapshot snapshot_of_code_status(const proto::ui_event::CodeSessionStatus& pushed);

// Compact JSON, keys in declaration order: "code", "message" and "relay" as null when absent,
// "password", "rejected_code" and the viewer keys left out when absent. Cannot fail.
std::string serialize_session_snapshot(const SessionSnapshot& snapshot);

}  // namespace brimvale::desk
