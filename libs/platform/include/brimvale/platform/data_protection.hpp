#pragma once
// Per-user protection of a secret at rest (the sign-in token in the desk's state file), standing
// in for the Windows user data protection: AES-256-GCM under a random 32-byte key that only the
// user can read, in <local app data>/com.brimvale.host/user.key (0600, folder 0700). A copy of
// the protected text is useless without that key file.
//
// Blocking (short file I/O); any thread.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace brimvale::platform {

// The prefix that tells a protected value from a plain one.
inline constexpr std::string_view kProtectedPrefix = "protected:v1:";
inline constexpr std::string_view kUserKeyFolder = "com.brimvale.host";
inline constexpr std::string_view kUserKeyFileName = "user.key";

class UserDataProtection {
 public:
  // The key file under `local_app_data` (made on first protect).
  explicit UserDataProtection(std::filesystem::path local_app_data)
      : key_file_(std::move(local_app_data) / kUserKeyFolder / kUserKeyFileName) {}

  const std::filesystem::path& key_file() const { return key_file_; }

  // "protected:v1:" + base64(12-byte nonce, ciphertext, 16-byte tag). Creates the key file
  // when there is none (exclusively, links not followed). Throws Error when the key cannot be
  // had or sealing fails.
  std::string protect(std::string_view secret) const;

  // The secret of a protected value. Throws Error when the value is not protected, is
  // malformed, or does not open under this user's key (another key, altered text).
  std::string unprotect(std::string_view value) const;

  static bool is_protected(std::string_view value) { return value.starts_with(kProtectedPrefix); }

 private:
  std::filesystem::path key_file_;
};

}  // namespace brimvale::platform
