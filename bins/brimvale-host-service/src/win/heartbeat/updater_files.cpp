#include "win/heartbeat/updater_files.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <system_error>

#include "brimvale/base/atomic_file.hpp"
#include "brimvale/base/error.hpp"
#include "brimvale/base/file_io.hpp"
#include "brimvale/base/json.hpp"
#include "brimvale/platform/folder_lockdown.hpp"

namespace brimvale::host_service::heartbeat {
namespace {

// The updater reads these files; the service account writes them.
constexpr auto kSharedFileMode = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                                 std::filesystem::perms::group_read | std::filesystem::perms::others_read;

// The folders the service makes for the updater: readable by all, written by the service alone.
constexpr mode_t kSharedFolderMode = 0755;

// The updater folder, made where missing. Brimvale and Updater must be the service account's
// alone (the check of every shared place): whoever else controlled either could point the
// service's writes anywhere. Throws platform::FolderRefused naming the folder and its owner; a
// folder that cannot be made otherwise fails the write that follows.
std::filesystem::path prepared_updater_dir(const platform::Folders& folders) {
  std::filesystem::path dir = updater_dir(folders);
  std::error_code ignored;
  std::filesystem::create_directories(dir.parent_path().parent_path(), ignored);  // the machine's
  for (const auto& folder : {dir.parent_path(), dir}) {
    if (::mkdir(folder.c_str(), kSharedFolderMode) != 0 && errno != EEXIST) break;
    try {
      (void)platform::open_owned_folder(folder, "updater folder", ::geteuid(), platform::OpenToOthers::Repair,
                                        kSharedFolderMode);
    } catch (const std::system_error&) {
      break;
    }
  }
  return dir;
}

void replace_file(const std::filesystem::path& target, std::string_view bytes) {
  write_file_atomic_stepwise(target, bytes, kSharedFileMode, "rename {tmp} -> {target}");
}

}  // namespace

std::filesystem::path updater_dir(const platform::Folders& folders) {
  if (!folders.program_data) throw Error(std::string(kProgramDataUnset));
  return *folders.program_data / "Brimvale" / "Updater";
}

std::uint64_t unix_seconds(std::chrono::system_clock::time_point now) {
  const auto since = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  return since < 0 ? 0 : static_cast<std::uint64_t>(since);
}

std::string mode_file_text(const std::optional<std::string>& mode) {
  if (mode && (*mode == "auto" || *mode == "manual" || *mode == "disabled")) {
    return fmt::format(R"({{"schema_version":1,"update_mode":"{}"}})", *mode);
  }
  return R"({"schema_version":1})";
}

std::string last_heartbeat_text(std::uint64_t seconds, std::string_view host_version) {
  std::string escaped;
  for (const char c : host_version) {
    if (c == '\\') escaped += "\\\\";
    else if (c == '"') escaped += "\\\"";
    else escaped += c;
  }
  return fmt::format(R"({{"unix_seconds":{},"host_version":"{}"}})", seconds, escaped);
}

void write_mode_file(const platform::Folders& folders, const std::optional<std::string>& mode) {
  replace_file(prepared_updater_dir(folders) / kModeFileName, mode_file_text(mode));
}

void write_last_heartbeat(const platform::Folders& folders, std::string_view host_version,
                          std::chrono::system_clock::time_point now) {
  replace_file(prepared_updater_dir(folders) / kLastHeartbeatFileName,
               last_heartbeat_text(unix_seconds(now), host_version));
}

void write_approval_flag(const platform::Folders& folders, std::chrono::system_clock::time_point now) {
  const std::filesystem::path path = prepared_updater_dir(folders) / kApprovalFlagName;
  const std::string text = fmt::format("{}\n", unix_seconds(now));
  std::FILE* file = std::fopen(path.c_str(), "wb");
  const int open_errno = errno;
  bool ok = file != nullptr;
  if (ok) {
    ok = std::fwrite(text.data(), 1, text.size(), file) == text.size();
    ok = (std::fclose(file) == 0) && ok;
  }
  if (!ok) {
    const int err = file ? EIO : open_errno;
    throw Error(fmt::format("write {}", path.string()),
                std::make_exception_ptr(Error(std::generic_category().message(err))));
  }
}

std::optional<json::Content> read_updater_status(const platform::Folders& folders) {
  json::Content parsed;
  try {
    parsed = json::from_json<json::Content>(read_file(updater_dir(folders) / kUpdaterStateFileName));
  } catch (const std::exception&) {
    return std::nullopt;  // missing, unreadable or half written: no summary this time
  }
  json::Content::Map summary;
  summary.emplace_back("schema_version", json::Content(std::uint64_t{1}));
  if (parsed.as_map() != nullptr) {
    const auto copy_present = [&](std::string_view from, std::string_view to) {
      const json::Content* value = parsed.find(from);
      if (value != nullptr && !value->is_null()) summary.emplace_back(std::string(to), *value);
    };
    copy_present("last_check", "last_check_unix");
    copy_present("last_check_result", "last_check_result");
    copy_present("current_version", "current_version");
    copy_present("pending_install_version", "pending_install_version");
    copy_present("lifecycle_state", "lifecycle_state");
    if (const json::Content* value = parsed.find("rollback_attempted");
        value != nullptr && std::holds_alternative<bool>(value->value)) {
      summary.emplace_back("rollback_attempted", *value);
    }
    copy_present("rollback_target_version", "rollback_target_version");
  }
  return json::Content(std::move(summary));
}

}  // namespace brimvale::host_service::heartbeat
