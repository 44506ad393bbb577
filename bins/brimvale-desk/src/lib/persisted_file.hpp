#pragma once
// state.json: the sign-in part of the desk's record, kept across restarts. Five keys always
// written in their order, absent values as null; the sign-in token protected at rest for this
// user. The file is 0600 in a 0700 folder.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "lib/app_state.hpp"

namespace brimvale::desk {

inline constexpr std::string_view kAppIdentifier = "com.brimvale.host";
inline constexpr std::string_view kDeskStateFileName = "state.json";

// <roaming app data>/com.brimvale.host/state.json. Throws Error "resolve app_config_dir" when
// the roaming folder is unknown.
std::filesystem::path state_file_path(const DeskFolders& folders);

// The record in state.json (memory-only fields absent); every field absent when the file is
// missing. A token that cannot be unprotected reads as absent (signed out), with a warning;
// a plain token is accepted. Throws Error "read {path}" or "parse {path}" with the cause.
Persisted load_persisted(const DeskFolders& folders);

// The exact bytes written for `record` (its token as given).
std::string persisted_text(const Persisted& record);

// Writes the five file fields, the token protected. Throws Error with the outermost context
// "resolve app_config_dir", "mkdir {folder}", "serialise state", "write {tmp}" or "rename {tmp}"
// (the whole new file then stays in the temporary).
void write_persisted(const DeskFolders& folders, const Persisted& record);

// Copies the record under its lock, then writes the copy; saves are serialised. nullopt on
// success, else "failed to save state: {outermost context}".
std::optional<std::string> save_persisted(AppState& state);

}  // namespace brimvale::desk
