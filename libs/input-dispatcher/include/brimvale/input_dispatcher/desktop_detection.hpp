#pragma once
// Which desktop receives input in a session, as `detect-desktop` reports it, and the session
// table that the service and the programs it starts both read.
//
// A test's session table is a file in the run folder (session_table_path) that the test
// writes and every process of the machine reads: the service through FileSessionTable, and a
// started program that finds the file there. The file is trusted only when it belongs to the
// reading process's account and no other account may write it. Its lines:
//   console <id>
//   session <id> <active|inactive> <display, "-" for none> <input desktop>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brimvale/platform/environment.hpp"
#include "brimvale/platform/sessions.hpp"

namespace brimvale::input_dispatcher {

// The longest desktop name accepted.
inline constexpr std::size_t kMaxDesktopNameBytes = 64;

// A desktop name is 1 to 64 of [A-Za-z0-9_-]: it becomes part of a pipe name and an argument.
bool valid_desktop_name(std::string_view name) noexcept;

// `<run dir>/sessions.txt`.
std::filesystem::path session_table_path(const std::filesystem::path& run_dir);

// The session table of a file (see above), read again on every call. Any thread.
class FileSessionTable final : public platform::SessionTable {
 public:
  explicit FileSessionTable(std::filesystem::path path) : path_(std::move(path)) {}
  // None when the file cannot be read or trusted.
  platform::SessionId active_console_session() const override;
  // Throws brimvale::Error when the file cannot be read, is not trusted or is malformed.
  std::vector<platform::SessionInfo> sessions() const override;

 private:
  std::filesystem::path path_;
};

// Writes the table file (atomically, mode 0600). Throws brimvale::Error.
void write_session_table(const std::filesystem::path& path, platform::SessionId console,
                         const std::vector<platform::SessionInfo>& sessions);

// The session name a launch gives its program in XDG_SESSION_ID ("3", or "c2" for a lettered
// session): the inverse of platform::session_id_of_logind.
std::string session_name_of(platform::SessionId id);

// The input desktop of the calling process's own session (XDG_SESSION_ID in `env`) in
// `table`. Throws brimvale::Error when the variable is missing or not a session name, the
// session is not in the table, or its desktop name is not valid.
std::string detect_input_desktop(const platform::Environment& env, const platform::SessionTable& table);

}  // namespace brimvale::input_dispatcher
