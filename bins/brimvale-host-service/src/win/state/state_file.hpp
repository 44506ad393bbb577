#pragma once
// state.json: where it lives, how it is loaded, saved and removed, the conductor base URL
// it implies, and the lock that serialises every load-change-save of it.
//
// The file operations are synchronous and short (a few small file calls); they may run on
// a task directly. Their errors carry the texts below as their message and the system's
// failure as the cause.

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "win/state/service_state.hpp"
#include "brimvale/conductor_client/client.hpp"
#include "brimvale/platform/folders.hpp"
#include "brimvale/runtime/async_mutex.hpp"
#include "win/state/data_folder.hpp"

namespace brimvale::host_service {

inline constexpr std::string_view kStateLogTarget = "brimvale_host_service::win::state";
inline constexpr std::string_view kStateFileName = "state.json";
// The conductor that installations use when nothing else is configured (a build setting).
inline constexpr std::string_view kDefaultConductorUrl = conductor_client::kDefaultConductorUrl;

// state.json of one machine, and the one lock that serialises every load-change-save of it
// in the process. The service body creates it and hands it to the tasks that read or
// change the file (shared, since a task may outlive the body). The file calls are
// synchronous and short; the lock is taken on the runtime.
class StateFile {
 public:
  // <program data>/Brimvale/state.json of `folders`; unknown when the program-data folder is.
  explicit StateFile(const platform::Folders& folders);
  StateFile(const StateFile&) = delete;
  StateFile& operator=(const StateFile&) = delete;

  // The file's path. Throws Error "ProgramData env var not set (very unusual on Windows)"
  // when the program-data folder is unknown.
  std::filesystem::path path() const;

  // The stored state; the default record when no file exists (nothing is created). Throws
  // Error "read {}", "{} is not valid UTF-8" or "parse {}" (the path), or path()'s error.
  // A leading UTF-8 byte-order mark is skipped. The folder is checked first as
  // check_data_folder does (a folder others could write is repaired to 0755); a folder that
  // is a link or another account's, or a state.json another account owns, is refused with
  // DataFolderRefused and nothing is read.
  ServiceState load() const;

  // Replaces the file with `state`: the folder is prepared as prepare_data_folder does
  // (created 0755 when missing, repaired to 0755 when others could write it; a link or
  // another account's folder is refused with DataFolderRefused, nothing written), the text goes
  // to "state.json.tmp" (0600, a leftover one is removed, never reused) and is renamed over
  // "state.json". Throws Error "create dir {}", "write {}" or "rename {} → {}"; state.json is
  // then unchanged.
  void save(const ServiceState& state) const;

  // Removes the file; a missing file is no error. Throws Error "remove {}", or refuses a
  // folder as load() does (nothing is removed through a link or in another account's folder).
  void clear() const;

  // The lock of the file. Hold it from load to save in every sequence that changes the
  // file, so that no task saves over another task's newer change.
  runtime::AsyncMutex& lock() { return lock_; }

  // Under the lock: load, change(state), save; returns the state as saved. `change` is a
  // synchronous callable taking ServiceState&. Errors of load and save are thrown as they are.
  template <class Change>
  boost::asio::awaitable<ServiceState> update(Change change) {
    runtime::AsyncMutex::Guard guard = co_await lock_.lock();
    ServiceState state = load();
    change(state);
    save(state);
    co_return state;
  }

 private:
  std::optional<std::filesystem::path> path_;
  runtime::AsyncMutex lock_;
};

// `conductor_url` when it holds anything but white space (returned as stored), else the
// built-in default.
std::string default_conductor_url(const std::optional<std::string>& conductor_url);

}  // namespace brimvale::host_service
