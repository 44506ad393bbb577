#pragma once
// The registry stand-in: a JSON file whose keys are full key paths and whose values map
// each value name to its type and data:
//
//   {
//     "HKLM\\Software\\Brimvale\\Install": {
//       "InstallToken": {"type": "REG_SZ", "data": "tok"},
//       "Flags": {"type": "REG_DWORD", "data": 1},
//       "Lines": {"type": "REG_MULTI_SZ", "data": ["a", "b"]}
//     }
//   }
//
// Key paths and value names match without regard to ASCII case, as on Windows; the
// spelling first stored is kept. A value of a type this store does not interpret, or whose
// data does not fit its type, is kept as it is (type Other) and survives rewrites.
// Two stores keep the values: the file (read at every call, no caching; writes replace it
// atomically, mode 0644: readable by every user, like HKLM; writers take turns on
// "<file>.lock", mode 0600, which no other account can open) and, for tests, memory.
// The file store keeps the secret values (kSecretRegistryValues) apart, in "<file>.secrets"
// (same layout, mode 0600, the writers' account's): reads lay them over the shared file's
// values when this account may read that file, and see none of them otherwise; a secrets file
// that another account could have written fails the read. A secret value found in the shared
// file (written there by hand, or by an earlier version) is moved into the secrets file by the
// next write, or by the next read of the shared file's own account (logged at INFO; a failure
// to move it is a WARN and the read goes on); its value never changes.
// A Registry is a cheap handle: copies share one store. It is immutable and may be used
// from any thread; the file store does blocking file I/O, so call it from a thread that
// may block (short calls on a task are fine).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "brimvale/base/json/content.hpp"
#include "brimvale/platform/environment.hpp"

namespace brimvale::platform {

inline constexpr const char* kRegistryEnvVar = "BRIMVALE_REGISTRY";
inline constexpr const char* kDefaultRegistryFile = "/etc/brimvale/registry.json";

// A value that only the registry's writers (the machine's services) may read.
struct SecretRegistryValue {
  std::string_view key_path;
  std::string_view name;
};
// The install token is the only secret among the install properties: the conductor's address,
// the organisation, the insecure-mode switch and the installer's UI level are not.
inline constexpr SecretRegistryValue kSecretRegistryValues[] = {
    {"HKLM\\Software\\Brimvale\\Install", "InstallToken"},
};

enum class RegType { Sz, ExpandSz, MultiSz, Dword, Other };

// "REG_SZ", "REG_EXPAND_SZ", "REG_MULTI_SZ", "REG_DWORD"; "REG_NONE" for Other.
std::string_view reg_type_name(RegType type);

struct RegValue {
  // Sz and ExpandSz hold text, MultiSz a list, Dword a number, Other the raw JSON entry.
  using Data = std::variant<std::string, std::vector<std::string>, std::uint32_t, json::Content>;
  RegType type = RegType::Sz;
  Data data = std::string();

  static RegValue sz(std::string text) { return {RegType::Sz, std::move(text)}; }
  static RegValue expand_sz(std::string text) { return {RegType::ExpandSz, std::move(text)}; }
  static RegValue multi_sz(std::vector<std::string> lines) { return {RegType::MultiSz, std::move(lines)}; }
  static RegValue dword(std::uint32_t v) { return {RegType::Dword, v}; }

  // The text of a Sz or ExpandSz value, else nullptr.
  const std::string* text() const;
  // The strings of a MultiSz value, else nullptr.
  const std::vector<std::string>* lines() const;
  // The number of a Dword value, else nullopt.
  std::optional<std::uint32_t> number() const;

  bool operator==(const RegValue&) const = default;
};

// The values of one key as read at open time (a snapshot; later writes do not show).
class RegKey {
 public:
  RegKey(std::string path, std::vector<std::pair<std::string, RegValue>> values)
      : path_(std::move(path)), values_(std::move(values)) {}

  const std::string& path() const { return path_; }
  // The value of that name (ASCII case ignored), or nullptr when there is none.
  const RegValue* value(std::string_view name) const;
  const std::vector<std::pair<std::string, RegValue>>& values() const { return values_; }

 private:
  std::string path_;
  std::vector<std::pair<std::string, RegValue>> values_;
};

// The keys of a registry with their values, in stored order.
using RegValues = std::vector<std::pair<std::string, RegValue>>;
using RegDocument = std::vector<std::pair<std::string, RegValues>>;

// Where a registry's document lives. Implementations are thread-safe.
class RegistryStore {
 public:
  virtual ~RegistryStore() = default;
  // The whole document as stored now (a missing store is an empty one). Throws Error when
  // it cannot be read or is not a registry document.
  virtual RegDocument load() const = 0;
  // Loads, lets `change` edit the document and stores it when `change` returns true, with
  // no other writer of the store in between (threads and, for the file, other processes of
  // the same account; another account can neither write nor hold writers up).
  // Returns what `change` returned. Throws Error when it cannot read or write; nothing is
  // stored then.
  virtual bool modify(const std::function<bool(RegDocument&)>& change) const = 0;
};

class Registry {
 public:
  // The registry in `file`.
  explicit Registry(std::filesystem::path file);
  explicit Registry(std::shared_ptr<const RegistryStore> store) : store_(std::move(store)) {}

  // An empty registry in memory, for tests; its copies share it.
  static Registry in_memory();
  // The machine's registry: the file $BRIMVALE_REGISTRY when set and not empty, else
  // /etc/brimvale/registry.json.
  static std::filesystem::path file_from_environment(const Environment& env);
  static Registry from_environment(const Environment& env) { return Registry(file_from_environment(env)); }

  // Opens a key for reading. Throws Error when the key does not exist (a missing file is
  // an empty registry) or when the store cannot be read or is not a registry document.
  RegKey open_key(std::string_view key_path) const;
  // One value; nullopt when the key or the value does not exist. Throws Error when the
  // store cannot be read or is not a registry document.
  std::optional<RegValue> get_value(std::string_view key_path, std::string_view name) const;
  // The names of the keys directly below a key (a deeper key implies the ones above it), in
  // stored order, each once. Throws Error when neither the key nor any key below it exists,
  // or when the store cannot be read.
  std::vector<std::string> subkey_names(std::string_view key_path) const;

  // Sets a value, creating its key. Writers of one store are serialised (threads of this
  // process and, for the file, other processes alike). Throws Error when the store cannot be
  // read or written; it is then unchanged.
  void set_value(std::string_view key_path, std::string_view name, const RegValue& value) const;
  // Deletes a value; false when it did not exist. Throws like set_value.
  bool delete_value(std::string_view key_path, std::string_view name) const;
  // Deletes a key with all its values (not the keys below it); false when it did not exist.
  bool delete_key(std::string_view key_path) const;

 private:
  std::shared_ptr<const RegistryStore> store_;
};

}  // namespace brimvale::platform
