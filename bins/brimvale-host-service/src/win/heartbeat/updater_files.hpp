#pragma once
// The files the service shares with the updater, in the updater folder
// (<program data>/Brimvale/Updater): mode.json, last_heartbeat.json and approval.flag, which
// only the heartbeat writes, and the updater's own state.json, which the service only reads
// and condenses into the updater_status summary. The updater reads the same bytes, so their
// forms are fixed here and nowhere else.
//
// Plain blocking file calls, any thread. The writers throw brimvale::Error; the reader never
// fails.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "brimvale/base/json/content.hpp"
#include "brimvale/platform/folders.hpp"

namespace brimvale::host_service::heartbeat {

inline constexpr std::string_view kProgramDataUnset = "ProgramData env var not set";
inline constexpr std::string_view kModeFileName = "mode.json";
inline constexpr std::string_view kLastHeartbeatFileName = "last_heartbeat.json";
inline constexpr std::string_view kApprovalFlagName = "approval.flag";
inline constexpr std::string_view kUpdaterStateFileName = "state.json";

// <program data>/Brimvale/Updater. Throws Error kProgramDataUnset when the program-data folder
// is unknown.
std::filesystem::path updater_dir(const platform::Folders& folders);

// Whole seconds since 1970 of `now`, truncated; 0 for a clock set before 1970.
std::uint64_t unix_seconds(std::chrono::system_clock::time_point now);

// The bytes of mode.json: {"schema_version":1,"update_mode":"<mode>"} when `mode` is exactly
// "auto", "manual" or "disabled", else {"schema_version":1}.
std::string mode_file_text(const std::optional<std::string>& mode);
// The bytes of last_heartbeat.json: {"unix_seconds":N,"host_version":"V"}, the version with
// backslashes doubled and then double quotes escaped, nothing else changed.
std::string last_heartbeat_text(std::uint64_t unix_seconds, std::string_view host_version);

// Replace mode.json / last_heartbeat.json whole (readers see the old or the new file, never a
// part), making the folder first when missing. Throw Error kProgramDataUnset, the refusal of
// a Brimvale or Updater folder that is a link or another account's ("updater folder {}
// belongs to another account (uid {}); refusing to use it": nothing is written), or an Error
// naming the file when it cannot be written; the old file then stays.
void write_mode_file(const platform::Folders& folders, const std::optional<std::string>& mode);
void write_last_heartbeat(const platform::Folders& folders, std::string_view host_version,
                          std::chrono::system_clock::time_point now);
// Writes approval.flag in place: the unix seconds of `now` and a line feed. Throws as above.
void write_approval_flag(const platform::Folders& folders, std::chrono::system_clock::time_point now);

// The updater_status summary of the updater's state.json: an object with "schema_version" 1
// and the copied members, or nullopt when the file cannot be read or is not one JSON value
// (a byte-order mark included). Never throws.
std::optional<json::Content> read_updater_status(const platform::Folders& folders);

}  // namespace brimvale::host_service::heartbeat
