#include "lib/session_snapshot.hpp"

#include <array>
#include <string_view>

#include "brimvale/base/json/writer.hpp"

namespace brimvale::desk {
namespace {

constexpr std::array<std::string_view, 6> kSnapshotPhaseTexts{"connecting", "waiting", "paired",
                                                              "reconnecting", "idle", "error"};

}  // namespace

SessionSnapshot idle_session_snapshot() { return SessionSnapshot{}; }

SessionSnapshot snapshot_of_code_status(const proto::ui_event::CodeSessionStatus& pushed) {
  SessionSnapshot s;
  s.status = pushed.status;
  s.code = pushed.code;
  s.password = pushed.password;
  s.message = pushed.message;
  s.rejected_code = pushed.rejected_code;
  s.viewer_name = pushed.viewer_name;
  s.viewer_phone = pushed.viewer_phone;
  s.viewer_avatar = pushed.viewer_avatar;
  return s;
}

std::string serialize_session_snapshot(const SessionSnapshot& snapshot) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("status");
  w.string(kSnapshotPhaseTexts[static_cast<std::size_t>(snapshot.status)]);
  const auto nullable = [&w](std::string_view key, const std::optional<std::string>& value) {
    w.key(key);
    if (value) {
      w.string(*value);
    } else {
      w.null();
    }
  };
  const auto omitted = [&w](std::string_view key, const std::optional<std::string>& value) {
    if (!value) return;
    w.key(key);
    w.string(*value);
  };
  nullable("code", snapshot.code);
  omitted("password", snapshot.password);
  nullable("message", snapshot.message);
  w.key("relay");
  if (snapshot.relay) {
    w.begin_object();
    w.key("display_name");
    w.string(snapshot.relay->display_name);
    w.key("region");
    w.string(snapshot.relay->region);
    w.end_object();
  } else {
    w.null();
  }
  omitted("rejected_code", snapshot.rejected_code);
  omitted("viewer_name", snapshot.viewer_name);
  omitted("viewer_phone", snapshot.viewer_phone);
  omitted("viewer_avatar", snapshot.viewer_avatar);
  w.end_object();
  return out;
}

}  // namespace brimvale::desk
