#include "win/state/state_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include "brimvale/base/atomic_file.hpp"
#include "brimvale/base/error.hpp"
#include "brimvale/base/file_io.hpp"
#include "brimvale/logging/logging.hpp"
#include "brimvale/base/text_forms.hpp"
#include "brimvale/conductor_client/unicode_space.hpp"
#include "win/state/data_folder.hpp"

namespace brimvale::host_service {
namespace {

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

std::string temp_path_of(const std::filesystem::path& path) { return path.string() + ".tmp"; }

// The file's bytes. A failure is "read <path>" caused by the system's reason alone (no code):
// the shared reader's "read <path>: <reason> (os error <code>)" taken apart.
std::string read_whole_file(const std::filesystem::path& path) {
  try {
    return read_file(path);
  } catch (const Error& e) {
    std::string_view reason = e.message();
    const std::string prefix = fmt::format("read {}: ", path.string());
    if (reason.starts_with(prefix)) reason.remove_prefix(prefix.size());
    if (const auto code = reason.rfind(" (os error "); code != std::string_view::npos) reason = reason.substr(0, code);
    throw Error(std::string(reason));
  }
}

// The credential and pairing password are kept out of every log line from the moment
// the state holds them.
void register_state_secrets(const ServiceState& state) {
  if (state.device_credential) log::add_secret(*state.device_credential);
  if (state.pairing_password) log::add_secret(*state.pairing_password);
}

}  // namespace

StateFile::StateFile(const platform::Folders& folders) {
  if (auto dir = folders.product_data_dir()) path_ = *dir / kStateFileName;
}

std::filesystem::path StateFile::path() const {
  if (!path_) throw Error("ProgramData env var not set (very unusual on Windows)");
  return *path_;
}

ServiceState StateFile::load() const {
  const std::filesystem::path path = this->path();
  // State is read only from a folder, and a file, that no other account could have written.
  try {
    check_data_folder(path.parent_path());
    check_data_file(path);
  } catch (const DataFolderRefused&) {
    throw;
  } catch (...) {
    rethrow_with_context(fmt::format("read {}", path.string()));
  }
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) {
    BV_LOG_INFO(kStateLogTarget, "state file not found; service will idle until provisioned",
                log::display("path", path.string()));
    return ServiceState{};
  }
  const std::string text =
      with_context(fmt::format("read {}", path.string()), [&] { return read_whole_file(path); });
  if (!is_valid_utf8(text)) throw Error(fmt::format("{} is not valid UTF-8", path.string()));
  std::string_view body = text;
  if (body.size() > 2 && body.substr(0, 3) == kUtf8Bom) body.remove_prefix(3);
  ServiceState state =
      with_context(fmt::format("parse {}", path.string()), [&] { return decode_service_state(body); });
  register_state_secrets(state);
  BV_LOG_DEBUG(kStateLogTarget, "state loaded", log::display("path", path.string()),
               log::field("has_conductor", state.conductor_url.has_value()),
               log::field("has_machine_cred", state.device_credential.has_value()));
  return state;
}

void StateFile::save(const ServiceState& state) const {
  const std::filesystem::path path = this->path();
  const std::filesystem::path dir = path.parent_path();
  try {
    prepare_data_folder(dir);
  } catch (const DataFolderRefused&) {
    throw;
  } catch (...) {
    rethrow_with_context(fmt::format("create dir {}", dir.string()));
  }
  register_state_secrets(state);
  const std::string text = encode_service_state(state);
  // The shared atomic replace writes the 0600 temporary beside the file (a leftover one is
  // removed first) and renames it over state.json.
  try {
    write_file_atomic(path, text, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  } catch (const Error& e) {
    // Its context names the file; its cause names the failing step and the system's reason.
    const std::exception_ptr step = e.cause() ? e.cause() : std::current_exception();
    const std::vector<std::string> chain = error_chain(e);
    const bool rename_failed = chain.size() > 1 && chain[1].rfind("rename ", 0) == 0;
    throw Error(rename_failed ? fmt::format("rename {} → {}", temp_path_of(path), path.string())
                              : fmt::format("write {}", temp_path_of(path)),
                step);
  }
  BV_LOG_INFO(kStateLogTarget, "state saved", log::display("path", path.string()));
}

void StateFile::clear() const {
  const std::filesystem::path path = this->path();
  try {
    check_data_folder(path.parent_path());
  } catch (const DataFolderRefused&) {
    throw;
  } catch (...) {
    rethrow_with_context(fmt::format("remove {}", path.string()));
  }
  if (::unlink(path.c_str()) == 0) {
    BV_LOG_INFO(kStateLogTarget, "state cleared (deprovisioned)", log::display("path", path.string()));
    return;
  }
  if (errno == ENOENT) return;
  throw Error(fmt::format("remove {}", path.string()), std::make_exception_ptr(system_error_of(errno)));
}

std::string default_conductor_url(const std::optional<std::string>& conductor_url) {
  if (conductor_url && !conductor_client::is_blank(*conductor_url)) return *conductor_url;
  return std::string(kDefaultConductorUrl);
}

}  // namespace brimvale::host_service
