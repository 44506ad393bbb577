#include "state.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "brimvale/base/atomic_file.hpp"
#include "brimvale/base/error.hpp"
#include "brimvale/base/file_io.hpp"
#include "brimvale/base/json.hpp"
#include "brimvale/base/utf8.hpp"
#include "brimvale/logging/logging.hpp"
#include "brimvale/platform/folder_lockdown.hpp"

namespace brimvale::json {
template <>
struct Record<updater::UpdaterState> {
  using S = updater::UpdaterState;
  static constexpr std::string_view name = "UpdaterState";
  static constexpr auto fields = std::tuple{
      field("last_check", &S::last_check).defaulted().skip_if_none(),
      field("last_check_result", &S::last_check_result).defaulted().skip_if_none(),
      field("current_version", &S::current_version).defaulted().skip_if_none(),
      field("previous_version", &S::previous_version).defaulted().skip_if_none(),
      field("previous_msi_path", &S::previous_msi_path).defaulted().skip_if_none(),
      field("manifest_url_override", &S::manifest_url_override).defaulted().skip_if_none(),
      field("poll_interval_secs", &S::poll_interval_secs).defaulted().skip_if_none(),
      field("update_mode_override", &S::update_mode_override).defaulted().skip_if_none(),
      field("reboot_pending", &S::reboot_pending).defaulted(),
      field("pending_install_version", &S::pending_install_version).defaulted().skip_if_none(),
      field("pending_install_msi_path", &S::pending_install_msi_path).defaulted().skip_if_none(),
      field("pending_install_sha256", &S::pending_install_sha256).defaulted().skip_if_none(),
      field("pending_install_approved", &S::pending_install_approved).defaulted(),
      field("last_prompted_version", &S::last_prompted_version).defaulted().skip_if_none(),
      field("rollback_probation_start_unix", &S::rollback_probation_start_unix).defaulted().skip_if_none(),
      field("rollback_probation_version", &S::rollback_probation_version).defaulted().skip_if_none(),
      field("rollback_target_msi_path", &S::rollback_target_msi_path).defaulted().skip_if_none(),
      field("rollback_target_version", &S::rollback_target_version).defaulted().skip_if_none(),
      field("rollback_attempted", &S::rollback_attempted).defaulted(),
      field("rollback_probation_secs", &S::rollback_probation_secs).defaulted().skip_if_none(),
      field("lifecycle_state", &S::lifecycle_state).defaulted().skip_if_none(),
      field("schema_version", &S::schema_version).defaulted(),
  };
};
}  // namespace brimvale::json

namespace brimvale::updater {
namespace {

// The updater's files are its own: the service account alone may change them.
constexpr auto kOwnerOnlyDir = std::filesystem::perms::owner_all;
constexpr auto kSharedDir = std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                            std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                            std::filesystem::perms::others_exec;
// The host service reads state.json to report the updater's status.
constexpr auto kStateFileMode = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                                std::filesystem::perms::group_read | std::filesystem::perms::others_read;

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

// Makes `dir` when missing (its parent has just passed the same check) and uses it only when
// it is this account's alone, as the host service's bootstrap checks it: a real folder, owned
// by the account, that no other may write (others' write bits are taken away). Whoever else
// controlled it could swap what the updater installs as root. Throws platform::FolderRefused
// or the bare system error.
void make_dir(const std::filesystem::path& dir, std::filesystem::perms mode) {
  const auto mode_bits = static_cast<mode_t>(mode);
  const bool created = ::mkdir(dir.c_str(), mode_bits) == 0;
  if (!created && errno != EEXIST) throw std::system_error(errno, std::generic_category());
  const UniqueFd fd =
      platform::open_owned_folder(dir, "updater folder", ::geteuid(), platform::OpenToOthers::Repair, mode_bits);
  if (!fd) throw std::system_error(ENOENT, std::generic_category());
  // A folder the updater made gets its mode whatever the umask; one that was there keeps what
  // it has, less others' write bits.
  if (created && ::fchmod(fd.get(), mode_bits) != 0) throw std::system_error(errno, std::generic_category());
}

// The program-data folder is the machine's: made where missing, used only when it is a real folder
// of root's or this account's that no other may write (nothing of it is repaired). Whoever
// else could write it could replace Brimvale below it. Throws platform::FolderRefused or the
// bare system error.
void check_program_data(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) throw std::system_error(errno, std::generic_category());
  const uid_t owner = st.st_uid == 0 ? 0 : ::geteuid();
  if (!platform::open_owned_folder(dir, "program-data folder", owner, platform::OpenToOthers::Refuse, 0)) {
    throw std::system_error(ENOENT, std::generic_category());
  }
}

// Brimvale and Updater under program data, each made where missing and checked as make_dir
// does, once the program-data folder above them has passed its check. Returns `dir`.
const std::filesystem::path& make_updater_dir(const std::filesystem::path& dir) {
  check_program_data(dir.parent_path().parent_path());
  make_dir(dir.parent_path(), kSharedDir);
  make_dir(dir, kSharedDir);
  return dir;
}

// state.json, when there, must be a file of this account's: what another account wrote there
// would decide what is installed and recorded. Others' write bits are taken away.
void check_state_file(const std::filesystem::path& file) {
  const auto refuse = [&](std::string_view why) {
    return platform::FolderRefused(fmt::format("state file {} {}; refusing to use it", file.string(), why));
  };
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0) {
    if (errno == ENOENT) return;
    throw std::system_error(errno, std::generic_category());
  }
  if (S_ISLNK(st.st_mode)) throw refuse("is a symbolic link");
  if (!S_ISREG(st.st_mode)) throw refuse("is not a regular file");
  if (st.st_uid != ::geteuid()) throw refuse(fmt::format("belongs to another account (uid {})", st.st_uid));
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 &&
      ::fchmodat(AT_FDCWD, file.c_str(), st.st_mode & 07777 & ~(S_IWGRP | S_IWOTH), 0) != 0) {
    throw std::system_error(errno, std::generic_category());
  }
}

}  // namespace

std::filesystem::path updater_dir(const platform::Folders& folders) {
  const auto product = folders.product_data_dir();
  if (!product) throw Error(std::string(kUpdaterDirUnknown));
  return *product / "Updater";
}

void ensure_dirs(const platform::Folders& folders) {
  const std::filesystem::path dir = make_updater_dir(updater_dir(folders));
  make_dir(dir / "bin", kSharedDir);
  make_dir(dir / "cache", kSharedDir);
  make_dir(dir / "logs", kOwnerOnlyDir);
}

void check_install_path(const platform::Folders& folders) {
  ensure_dirs(folders);
  check_state_file(updater_dir(folders) / kStateFileName);
}

UpdaterState load_state(const platform::Folders& folders) {
  const std::filesystem::path path = updater_dir(folders) / kStateFileName;
  // Checked before it is read: a later check would come after its pending install was acted on.
  check_state_file(path);
  std::error_code ec;
  (void)std::filesystem::status(path, ec);
  if (ec) return UpdaterState{};
  std::string text;
  try {
    text = read_file(path);
  } catch (...) {
    rethrow_with_context(fmt::format("read {}", path.string()));
  }
  if (!is_valid_utf8(text)) {
    throw Error(fmt::format("{} is not valid UTF-8", path.string()),
                std::make_exception_ptr(Error("invalid UTF-8 sequence")));
  }
  std::string_view body = text;
  if (body.starts_with(kUtf8Bom)) body.remove_prefix(kUtf8Bom.size());
  try {
    return json::from_json<UpdaterState>(body);
  } catch (...) {
    rethrow_with_context(fmt::format("parse {}", path.string()));
  }
}

UpdaterState load_state_or_default(const platform::Folders& folders) {
  try {
    return load_state(folders);
  } catch (const std::exception&) {
    return UpdaterState{};
  }
}

std::uint64_t unix_now(const platform::Clock& clock) {
  const auto since = std::chrono::duration_cast<std::chrono::seconds>(clock.system_now().time_since_epoch()).count();
  return since < 0 ? 0 : static_cast<std::uint64_t>(since);
}

std::string state_text(const UpdaterState& state) { return json::to_json_pretty(state); }

void save_state(const platform::Folders& folders, const UpdaterState& state) {
  const std::filesystem::path dir = updater_dir(folders);
  try {
    make_updater_dir(dir);
  } catch (...) {
    rethrow_with_context(fmt::format("create dir {}", dir.string()));
  }
  std::string text;
  try {
    text = state_text(state);
  } catch (...) {
    rethrow_with_context("serialize state.json");
  }
  write_file_atomic_stepwise(dir / kStateFileName, text, kStateFileMode, "rename {tmp} \u2192 {target}");
}

void record_lifecycle_phase(const platform::Folders& folders, const std::optional<std::string>& phase) {
  // An unreadable record is replaced by a fresh one carrying the phase.
  UpdaterState state = load_state_or_default(folders);
  if (state.lifecycle_state == phase) return;
  state.lifecycle_state = phase;
  try {
    save_state(folders, state);
  } catch (const std::exception& e) {
    if (phase) {
      BV_LOG_WARN(kStateLogTarget, "failed to record lifecycle phase", log::error_field("error", e),
                  log::field("phase", *phase));
    } else {
      BV_LOG_WARN(kStateLogTarget, "failed to record lifecycle phase", log::error_field("error", e),
                  log::display("phase", "none"));
    }
  }
}

}  // namespace brimvale::updater
