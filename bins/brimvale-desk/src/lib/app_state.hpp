#pragma once
// The desk app's shared records: who is signed in, which conductor it talks to and how this
// machine is registered (Persisted), the rotation policy flags of the last ticket-mode start,
// and the last session snapshot shown to the pages. Each cell has its own lock, held only to
// copy or assign fields: never across file, pipe or network work, never two at once.

#include <mutex>
#include <optional>
#include <string>

#include "brimvale/base/uuid.hpp"
#include "brimvale/platform/folders.hpp"
#include "lib/session_snapshot.hpp"

namespace brimvale::desk {

struct Persisted {
  // In state.json.
  std::optional<std::string> auth_token;
  std::optional<std::string> user_email;
  std::optional<Uuid> user_id;
  std::optional<std::string> machine_fingerprint;
  std::optional<std::string> host_display_name;
  // In memory only.
  std::optional<std::string> conductor_url;
  std::optional<std::string> device_credential;
  std::optional<Uuid> device_id;
  std::optional<std::string> public_id_raw;
  std::optional<Uuid> organization_id;
  std::optional<std::string> organization_name;
  std::optional<std::string> organization_logo_url;
  std::optional<Uuid> deployment_config_id;
  std::optional<std::string> deployment_config_name;
  std::optional<std::string> deployment_logo_url;
  // The user the held device credential was issued for: a credential of another user is
  // never used for this one.
  std::optional<Uuid> device_credential_user_id;

  bool operator==(const Persisted&) const = default;
};

struct RotationPolicy {
  bool rotate_code_on_disconnect = false;
  bool rotate_password_on_disconnect = false;
  bool lock_host_on_disconnect = false;
  bool operator==(const RotationPolicy&) const = default;
};

// Where the desk keeps its files: state.json under the roaming folder, the user's protection
// key under the local one.
struct DeskFolders {
  std::optional<std::filesystem::path> roaming_app_data;
  std::optional<std::filesystem::path> local_app_data;
  static DeskFolders of(const platform::Folders& folders) {
    return DeskFolders{folders.roaming_app_data, folders.local_app_data};
  }
};

class AppState {
 public:
  AppState(DeskFolders folders, Persisted loaded) : folders_(std::move(folders)), persisted_(std::move(loaded)) {}
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  const DeskFolders& folders() const { return folders_; }

  // A copy of the whole record.
  Persisted snapshot() const {
    std::lock_guard lock(persisted_mutex_);
    return persisted_;
  }
  // Runs `change` on the record under the lock; it must only assign fields.
  template <class F>
  decltype(auto) update(F&& change) {
    std::lock_guard lock(persisted_mutex_);
    return change(persisted_);
  }

  std::optional<std::string> auth_token() const { return snapshot_field(&Persisted::auth_token); }
  std::optional<std::string> device_credential() const { return snapshot_field(&Persisted::device_credential); }
  std::optional<Uuid> user_id() const { return snapshot_field(&Persisted::user_id); }

  RotationPolicy rotation_policy() const {
    std::lock_guard lock(rotation_mutex_);
    return rotation_;
  }
  void set_rotation_policy(const RotationPolicy& policy) {
    std::lock_guard lock(rotation_mutex_);
    rotation_ = policy;
  }

  // Saves never overlap: each writes a whole snapshot, the last to finish wins.
  std::mutex& save_mutex() const { return save_mutex_; }

 private:
  template <class T>
  T snapshot_field(T Persisted::*field) const {
    std::lock_guard lock(persisted_mutex_);
    return persisted_.*field;
  }

  DeskFolders folders_;
  mutable std::mutex persisted_mutex_;
  Persisted persisted_;
  mutable std::mutex rotation_mutex_;
  RotationPolicy rotation_;
  mutable std::mutex save_mutex_;
};

// The last snapshot published to the pages; empty until the first one.
class LastSessionEvent {
 public:
  void record(const SessionSnapshot& snapshot) {
    std::lock_guard lock(mutex_);
    last_ = snapshot;
  }
  std::optional<SessionSnapshot> get() const {
    std::lock_guard lock(mutex_);
    return last_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<SessionSnapshot> last_;
};

}  // namespace brimvale::desk
