#pragma once
// The updater's data folder and its persistent record, state.json. The host service reads the
// same file, so member names, order and value types are a shared format.
//
// Plain blocking file calls; the poll loop is their only user inside the service.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "brimvale/platform/clock.hpp"
#include "brimvale/platform/folders.hpp"

namespace brimvale::updater {

inline constexpr std::string_view kStateLogTarget = "brimvale_updater::state";
inline constexpr std::string_view kUpdaterDirUnknown = "ProgramData env var not set (very unusual on Windows)";
inline constexpr std::string_view kStateFileName = "state.json";

struct UpdaterState {
  std::optional<std::uint64_t> last_check;
  std::optional<std::string> last_check_result;
  std::optional<std::string> current_version;
  std::optional<std::string> previous_version;
  std::optional<std::string> previous_msi_path;
  std::optional<std::string> manifest_url_override;
  std::optional<std::uint64_t> poll_interval_secs;
  std::optional<std::string> update_mode_override;
  bool reboot_pending = false;
  std::optional<std::string> pending_install_version;
  std::optional<std::string> pending_install_msi_path;
  std::optional<std::string> pending_install_sha256;
  bool pending_install_approved = false;
  std::optional<std::string> last_prompted_version;
  std::optional<std::uint64_t> rollback_probation_start_unix;
  std::optional<std::string> rollback_probation_version;
  std::optional<std::string> rollback_target_msi_path;
  std::optional<std::string> rollback_target_version;
  bool rollback_attempted = false;
  std::optional<std::uint64_t> rollback_probation_secs;
  std::optional<std::string> lifecycle_state;
  std::uint32_t schema_version = 0;

  bool operator==(const UpdaterState&) const = default;
};

// <program data>/Brimvale/Updater. Throws Error kUpdaterDirUnknown when the program-data
// folder is unknown. Creates nothing.
std::filesystem::path updater_dir(const platform::Folders& folders);

// Creates Brimvale, Updater, and bin, cache and logs under it, in that order, each only when
// missing; stops at the first failure, which is thrown as the bare system error, or as
// platform::FolderRefused for a folder that is a link or another account's. The folders are
// writable by their owner only, and logs is private to it (0700). The program-data folder
// above them (the machine's, made where missing) must be a real folder of root's or this
// account's that no other may write: it is refused ("program-data folder {} ...") otherwise,
// never changed.
void ensure_dirs(const platform::Folders& folders);

// Everything the install path uses, before anything is written there or run from it: the
// folders as ensure_dirs makes and checks them, and state.json when it is there (a file of
// this account's, its others' write bits taken away; else FolderRefused "state file {} ...").
void check_install_path(const platform::Folders& folders);

// The record in state.json; the default record when the file does not exist. The file is
// checked as check_install_path checks it before it is read (FolderRefused "state file {} ...").
// Throws Error "read {path}", "{path} is not valid UTF-8" or "parse {path}" with the cause
// attached.
UpdaterState load_state(const platform::Folders& folders);

// The record, or the default one when it cannot be loaded: what the callers that only need
// the record carry on with.
UpdaterState load_state_or_default(const platform::Folders& folders);

// Whole seconds since 1970 of `clock`'s system time; 0 for a clock set before 1970.
std::uint64_t unix_now(const platform::Clock& clock);

// Writes the record whole (state.json.tmp, then renamed over state.json). Throws Error
// "create dir {folder}", "write {tmp}" or "rename {tmp} → {path}"; state.json then keeps its
// previous content.
void save_state(const platform::Folders& folders, const UpdaterState& state);

// The exact bytes save_state writes.
std::string state_text(const UpdaterState& state);

// Sets (or, with nullopt, clears) lifecycle_state and saves, unless it already holds that
// value. A record that cannot be loaded counts as the default one; a failed save is logged as
// a warning. Never throws.
void record_lifecycle_phase(const platform::Folders& folders, const std::optional<std::string>& phase);

}  // namespace brimvale::updater
