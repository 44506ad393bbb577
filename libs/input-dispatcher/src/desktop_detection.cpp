#include "brimvale/input_dispatcher/desktop_detection.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>

#include "brimvale/base/atomic_file.hpp"
#include "brimvale/base/error.hpp"
#include "brimvale/base/file_io.hpp"
#include "brimvale/logging/logging.hpp"

namespace brimvale::input_dispatcher {
namespace {

std::string read_trusted_table(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) throw Error("session table " + path.string() + " cannot be read");
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    // It decides which display and desktop input goes to.
    throw Error("session table " + path.string() + " is not a private file of this account; refusing it");
  }
  return read_file(path);
}

std::optional<platform::SessionId> table_number(const std::string& text) {
  if (text.empty() || text.size() > 10 || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  const unsigned long long v = std::stoull(text);
  if (v > 0xFFFFFFFFull) return std::nullopt;
  return static_cast<platform::SessionId>(v);
}

struct ParsedTable {
  platform::SessionId console = platform::kNoConsoleSession;
  std::vector<platform::SessionInfo> sessions;
};

ParsedTable parse_table(const std::filesystem::path& path) {
  std::istringstream in(read_trusted_table(path));
  ParsedTable table;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string kind;
    if (!(words >> kind)) continue;
    if (kind == "console") {
      std::string id;
      words >> id;
      const auto n = table_number(id);
      if (!n) throw Error("session table " + path.string() + ": bad console line");
      table.console = *n;
    } else if (kind == "session") {
      std::string id, active, display, desktop;
      words >> id >> active >> display >> desktop;
      const auto n = table_number(id);
      if (!n || (active != "active" && active != "inactive") || display.empty() || desktop.empty()) {
        throw Error("session table " + path.string() + ": bad session line");
      }
      platform::SessionInfo info;
      info.id = *n;
      info.active = active == "active";
      info.display = display == "-" ? "" : display;
      info.input_desktop = desktop;
      table.sessions.push_back(std::move(info));
    } else {
      throw Error("session table " + path.string() + ": unknown line");
    }
  }
  return table;
}

}  // namespace

bool valid_desktop_name(std::string_view name) noexcept {
  if (name.empty() || name.size() > kMaxDesktopNameBytes) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

std::filesystem::path session_table_path(const std::filesystem::path& run_dir) { return run_dir / "sessions.txt"; }

platform::SessionId FileSessionTable::active_console_session() const {
  try {
    return parse_table(path_).console;
  } catch (const std::exception&) {
    return platform::kNoConsoleSession;
  }
}

std::vector<platform::SessionInfo> FileSessionTable::sessions() const { return parse_table(path_).sessions; }

void write_session_table(const std::filesystem::path& path, platform::SessionId console,
                         const std::vector<platform::SessionInfo>& sessions) {
  std::string text = "console " + std::to_string(console) + "\n";
  for (const auto& s : sessions) {
    text += "session " + std::to_string(s.id) + (s.active ? " active " : " inactive ") +
            (s.display.empty() ? std::string("-") : s.display) + " " + s.input_desktop + "\n";
  }
  write_file_atomic(path, text, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

std::string session_name_of(platform::SessionId id) {
  if (id >= platform::kLetteredSessionBase) return "c" + std::to_string(id - platform::kLetteredSessionBase);
  return std::to_string(id);
}

std::string detect_input_desktop(const platform::Environment& env, const platform::SessionTable& table) {
  const auto name = env.get("XDG_SESSION_ID");
  if (!name) throw Error("XDG_SESSION_ID is not set; the session is unknown");
  const auto id = platform::session_id_of_logind(*name);
  if (!id) throw Error("XDG_SESSION_ID " + log::quote_debug(*name) + " is not a session name");
  const auto session = table.find(*id);
  if (!session) throw Error("session " + *name + " is not in the session table");
  if (!valid_desktop_name(session->input_desktop)) {
    throw Error("input desktop name of session " + *name + " is not valid");
  }
  return session->input_desktop;
}

}  // namespace brimvale::input_dispatcher
