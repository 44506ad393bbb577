#include "lib/persisted_file.hpp"

#include <fmt/format.h>

#include <system_error>

#include "brimvale/base/atomic_file.hpp"
#include "brimvale/base/error.hpp"
#include "brimvale/base/file_io.hpp"
#include "brimvale/base/json.hpp"
#include "brimvale/base/utf8.hpp"
#include "brimvale/logging/logging.hpp"
#include "brimvale/platform/data_protection.hpp"

namespace brimvale::desk {
namespace {

constexpr std::string_view kDeskLogTarget = "brimvale_desk_lib";

// The file's five keys, absent values written as null.
struct PersistedFile {
  std::optional<std::string> auth_token;
  std::optional<std::string> user_email;
  std::optional<Uuid> user_id;
  std::optional<std::string> machine_fingerprint;
  std::optional<std::string> host_display_name;
};

std::optional<platform::UserDataProtection> protection_of(const DeskFolders& folders) {
  if (!folders.local_app_data) return std::nullopt;
  return platform::UserDataProtection(*folders.local_app_data);
}

}  // namespace
}  // namespace brimvale::desk

namespace brimvale::json {
template <>
struct Record<desk::PersistedFile> {
  using F = desk::PersistedFile;
  static constexpr std::string_view name = "Persisted";
  static constexpr auto fields = std::tuple{
      field("auth_token", &F::auth_token).defaulted(),
      field("user_email", &F::user_email).defaulted(),
      field("user_id", &F::user_id).defaulted(),
      field("machine_fingerprint", &F::machine_fingerprint).defaulted(),
      field("host_display_name", &F::host_display_name).defaulted(),
  };
};
}  // namespace brimvale::json

namespace brimvale::desk {

std::filesystem::path state_file_path(const DeskFolders& folders) {
  if (!folders.roaming_app_data) {
    throw Error("resolve app_config_dir", std::make_exception_ptr(Error("no roaming application-data folder")));
  }
  return *folders.roaming_app_data / kAppIdentifier / kDeskStateFileName;
}

Persisted load_persisted(const DeskFolders& folders) {
  const std::filesystem::path path = state_file_path(folders);
  std::error_code ec;
  (void)std::filesystem::status(path, ec);
  if (ec) return Persisted{};
  std::string text;
  try {
    text = read_file(path);
    if (!is_valid_utf8(text)) throw Error("stream did not contain valid UTF-8");
  } catch (...) {
    rethrow_with_context(fmt::format("read {}", path.string()));
  }
  PersistedFile file;
  try {
    file = json::from_json<PersistedFile>(text);
  } catch (...) {
    rethrow_with_context(fmt::format("parse {}", path.string()));
  }
  Persisted record;
  record.user_email = std::move(file.user_email);
  record.user_id = file.user_id;
  record.machine_fingerprint = std::move(file.machine_fingerprint);
  record.host_display_name = std::move(file.host_display_name);
  if (file.auth_token) {
    if (!platform::UserDataProtection::is_protected(*file.auth_token)) {
      record.auth_token = std::move(file.auth_token);  // plain: protected at the next save
    } else {
      try {
        const auto protection = protection_of(folders);
        if (!protection) throw Error("no local application-data folder for the user key");
        record.auth_token = protection->unprotect(*file.auth_token);
      } catch (const std::exception& e) {
        BV_LOG_WARN(kDeskLogTarget, "stored sign-in token cannot be unprotected; signed out",
                    log::error_field("error", e));
      }
    }
  }
  return record;
}

std::string persisted_text(const Persisted& record) {
  const PersistedFile file{record.auth_token, record.user_email, record.user_id, record.machine_fingerprint,
                           record.host_display_name};
  return json::to_json_pretty(file);
}

void write_persisted(const DeskFolders& folders, const Persisted& record) {
  const std::filesystem::path path = state_file_path(folders);
  const std::filesystem::path dir = path.parent_path();
  {
    std::error_code ec;
    const bool created = std::filesystem::create_directories(dir, ec);
    if (ec) throw Error(fmt::format("mkdir {}", dir.string()), std::make_exception_ptr(Error(ec.message())));
    if (created) std::filesystem::permissions(dir, std::filesystem::perms::owner_all, ec);
  }
  std::string text;
  try {
    Persisted stored = record;
    if (stored.auth_token) {
      const auto protection = protection_of(folders);
      if (!protection) throw Error("no local application-data folder for the user key");
      stored.auth_token = protection->protect(*stored.auth_token);
    }
    text = persisted_text(stored);
  } catch (...) {
    rethrow_with_context("serialise state");
  }
  write_file_atomic_stepwise(path, text, kAtomicFileDefaultMode, "rename {tmp}");
}

std::optional<std::string> save_persisted(AppState& state) {
  const Persisted copy = state.snapshot();
  std::lock_guard turn(state.save_mutex());
  try {
    write_persisted(state.folders(), copy);
    return std::nullopt;
  } catch (const Error& e) {
    return fmt::format("failed to save state: {}", e.message());
  }
}

}  // namespace brimvale::desk
