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
// The file is read at every call (no caching); writes replace it atomically (mode 0644:
// readable by every user, like HKLM).
// A Registry object is immutable and may be used from any thread; it does blocking file
// I/O, so call it from a thread that may block (short calls on a task are fine).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "brimvale/base/json/content.hpp"

namespace brimvale::platform {

inline constexpr const char* kRegistryEnvVar = "BRIMVALE_REGISTRY";
inline constexpr const char* kDefaultRegistryFile = "/etc/brimvale/registry.json";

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

class Registry {
 public:
  explicit Registry(std::filesystem::path file) : file_(std::move(file)) {}

  // $BRIMVALE_REGISTRY when set and not empty, else /etc/brimvale/registry.json.
  static std::filesystem::path default_file();
  // The machine's registry (default_file(), resolved now).
  static Registry system() { return Registry(default_file()); }

  const std::filesystem::path& file() const { return file_; }

  // Opens a key for reading. Throws Error when the key does not exist (a missing file is
  // an empty registry) or when the file cannot be read or is not a registry document.
  RegKey open_key(std::string_view key_path) const;
  // One value; nullopt when the key or the value does not exist. Throws Error when the
  // file cannot be read or is not a registry document.
  std::optional<RegValue> get_value(std::string_view key_path, std::string_view name) const;

  // Sets a value, creating its key. Writers of one file are serialised (threads of this
  // process and other processes alike). Throws Error when the file cannot be read or written;
  // the file is then unchanged.
  void set_value(std::string_view key_path, std::string_view name, const RegValue& value) const;
  // Deletes a value; false when it did not exist. Throws like set_value.
  bool delete_value(std::string_view key_path, std::string_view name) const;
  // Deletes a key with all its values (not the keys below it); false when it did not exist.
  bool delete_key(std::string_view key_path) const;

 private:
  std::filesystem::path file_;
};

}  // namespace brimvale::platform
