#include "brimvale/platform/registry.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>
#include <mutex>
#include <optional>
#include <utility>

#include "brimvale/base/atomic_file.hpp"
#include "brimvale/base/error.hpp"
#include "brimvale/base/file_io.hpp"
#include "brimvale/base/unique_fd.hpp"
#include "brimvale/base/json.hpp"
#include "brimvale/logging/logging.hpp"

namespace brimvale::platform {
namespace {

// HKLM is readable by every local user on Windows, writable only by administrators.
constexpr auto kRegistryFileMode = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                                   std::filesystem::perms::group_read | std::filesystem::perms::others_read;

constexpr std::string_view kRegistryLogTarget = "brimvale_platform::registry";

// The secret values' file: the writers' account alone reads it.
constexpr auto kSecretsFileMode = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;

using Values = RegValues;
using Document = RegDocument;

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

template <class Pairs>
auto find_named(Pairs& pairs, std::string_view name) {
  return std::find_if(pairs.begin(), pairs.end(), [&](const auto& p) { return iequals(p.first, name); });
}

RegValue value_from_content(const json::Content& entry) {
  RegValue other{RegType::Other, entry};
  const json::Content* type = entry.find("type");
  const json::Content* data = entry.find("data");
  if (type == nullptr || data == nullptr || type->as_string() == nullptr) return other;
  const std::string& t = *type->as_string();
  if (t == "REG_SZ" || t == "REG_EXPAND_SZ") {
    if (const std::string* s = data->as_string()) {
      return {t == "REG_SZ" ? RegType::Sz : RegType::ExpandSz, *s};
    }
    return other;
  }
  if (t == "REG_MULTI_SZ") {
    const json::Content::Seq* seq = data->as_seq();
    if (seq == nullptr) return other;
    std::vector<std::string> lines;
    for (const auto& e : *seq) {
      if (e.as_string() == nullptr) return other;
      lines.push_back(*e.as_string());
    }
    return RegValue::multi_sz(std::move(lines));
  }
  if (t == "REG_DWORD") {
    if (const auto* n = std::get_if<std::uint64_t>(&data->value);
        n != nullptr && *n <= std::numeric_limits<std::uint32_t>::max()) {
      return RegValue::dword(static_cast<std::uint32_t>(*n));
    }
    return other;
  }
  return other;
}

json::Content value_to_content(const RegValue& v) {
  if (v.type == RegType::Other) return std::get<json::Content>(v.data);
  json::Content data;
  switch (v.type) {
    case RegType::Sz:
    case RegType::ExpandSz: data = std::get<std::string>(v.data); break;
    case RegType::MultiSz: {
      json::Content::Seq seq;
      for (const auto& s : std::get<std::vector<std::string>>(v.data)) seq.emplace_back(s);
      data = std::move(seq);
      break;
    }
    case RegType::Dword: data = static_cast<std::uint64_t>(std::get<std::uint32_t>(v.data)); break;
    case RegType::Other: break;
  }
  json::Content::Map m;
  m.emplace_back("type", std::string(reg_type_name(v.type)));
  m.emplace_back("data", std::move(data));
  return json::Content(std::move(m));
}

Document parse_document(std::string_view text) {
  Document doc;
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return doc;  // a new, empty file
  const auto root = json::from_json<json::Content>(text);
  const json::Content::Map* keys = root.as_map();
  if (keys == nullptr) throw Error("the registry file is not a JSON object");
  for (const auto& [key, values] : *keys) {
    const json::Content::Map* names = values.as_map();
    if (names == nullptr) throw Error(fmt::format("registry key {} is not a JSON object", key));
    auto it = find_named(doc, key);
    if (it == doc.end()) it = doc.insert(doc.end(), {key, {}});
    for (const auto& [name, entry] : *names) {
      RegValue v = value_from_content(entry);
      auto vit = find_named(it->second, name);
      if (vit == it->second.end()) {
        it->second.emplace_back(name, std::move(v));
      } else {
        vit->second = std::move(v);  // the later one wins, as a re-import would do
      }
    }
  }
  return doc;
}

std::string render_document(const Document& doc) {
  json::Content::Map root;
  for (const auto& [key, values] : doc) {
    json::Content::Map names;
    for (const auto& [name, v] : values) names.emplace_back(name, value_to_content(v));
    root.emplace_back(key, json::Content(std::move(names)));
  }
  std::string out = json::to_json_pretty(json::Content(std::move(root)));
  out += '\n';
  return out;
}

bool is_secret_value(std::string_view key_path, std::string_view name) {
  return std::any_of(std::begin(kSecretRegistryValues), std::end(kSecretRegistryValues),
                     [&](const SecretRegistryValue& v) { return iequals(v.key_path, key_path) && iequals(v.name, name); });
}

std::filesystem::path secrets_file_of(const std::filesystem::path& file) {
  std::filesystem::path secrets = file;
  secrets += ".secrets";
  return secrets;
}

[[noreturn]] void refuse_secrets_file(const std::filesystem::path& secrets, std::string_view why) {
  throw Error(fmt::format("secrets file {} {}; refusing to use it", secrets.string(), why));
}

// The secrets file's document: empty when there is none; none when this account may not read
// it (it is the writers' account's alone), unless `must_read`. Believed only when no other
// account could have written it: a regular file owned by this account or the system's, that
// neither its group nor others may write.
std::optional<Document> load_secrets(const std::filesystem::path& file, bool must_read) {
  const std::filesystem::path secrets = secrets_file_of(file);
  const UniqueFd fd(::open(secrets.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    const int err = errno;
    if (err == ENOENT) return Document{};
    if (err == EACCES && !must_read) return std::nullopt;
    throw Error(fmt::format("open {}: {}", secrets.string(), std::strerror(err)));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw Error(fmt::format("stat {}: {}", secrets.string(), std::strerror(errno)));
  if (!S_ISREG(st.st_mode)) refuse_secrets_file(secrets, "is not a regular file");
  if (st.st_uid != ::geteuid() && st.st_uid != 0) {
    refuse_secrets_file(secrets, fmt::format("belongs to another account (uid {})", st.st_uid));
  }
  if ((st.st_mode & 022) != 0) {
    refuse_secrets_file(secrets, fmt::format("is writable by other accounts (mode {:04o})", st.st_mode & 07777));
  }
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      throw Error(fmt::format("read {}: {}", secrets.string(), std::strerror(errno)));
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
  return with_context(fmt::format("secrets file {}", secrets.string()), [&] { return parse_document(text); });
}

// The values of `from` laid over `into`: a value of the same name is replaced where it stands,
// others are added at the end of their key.
void overlay(Document& into, Document from) {
  for (auto& [key, values] : from) {
    auto it = find_named(into, key);
    if (it == into.end()) it = into.insert(into.end(), {key, {}});
    for (auto& [name, value] : values) {
      auto vit = find_named(it->second, name);
      if (vit == it->second.end()) {
        it->second.emplace_back(name, std::move(value));
      } else {
        vit->second = std::move(value);
      }
    }
  }
}

// The document split in what every account reads (every key, the secret values left out) and
// the secret values (only the keys that hold some).
std::pair<Document, Document> split_secrets(Document doc) {
  Document secrets;
  for (auto& [key, values] : doc) {
    Values kept;
    Values secret;
    for (auto& entry : values) (is_secret_value(key, entry.first) ? secret : kept).push_back(std::move(entry));
    values = std::move(kept);
    if (!secret.empty()) secrets.emplace_back(key, std::move(secret));
  }
  return {std::move(doc), std::move(secrets)};
}

bool modify_file(const std::filesystem::path& file, const std::function<bool(Document&)>& change);

bool holds_secret_value(const Document& doc) {
  return std::any_of(doc.begin(), doc.end(), [](const auto& key) {
    return std::any_of(key.second.begin(), key.second.end(),
                       [&](const auto& value) { return is_secret_value(key.first, value.first); });
  });
}

Document load_file(const std::filesystem::path& file) {
  const std::string context = fmt::format("read registry {}", file.string());
  // Writers replace the file but never remove it: a missing one is a registry never written.
  std::error_code ec;
  if (!std::filesystem::exists(file, ec) && !ec) return {};
  const std::string text = with_context(context, [&] { return read_file(file); });
  Document doc = with_context(context, [&] { return parse_document(text); });
  // A secret value in the shared file (written there by hand, or by an earlier version) is
  // moved into the secrets file by the file's own account on its first read: nobody else could
  // do it, and until then every account reads the value. It stays readable here as before.
  struct stat st {};
  if (holds_secret_value(doc) && ::stat(file.c_str(), &st) == 0 && st.st_uid == ::geteuid()) {
    try {
      modify_file(file, [](Document&) { return true; });
      BV_LOG_INFO(kRegistryLogTarget, "secret registry values moved into the secrets file",
                  log::display("file", file.string()));
    } catch (const std::exception& e) {
      BV_LOG_WARN(kRegistryLogTarget, "could not move secret registry values out of the shared file",
                  log::display("file", file.string()), log::error_field("error", e));
    }
  }
  std::optional<Document> secrets = with_context(context, [&] { return load_secrets(file, false); });
  if (secrets) overlay(doc, std::move(*secrets));
  return doc;
}

// The writers' lock of `file`: the file "<file>.lock", which only this process's account can
// open (owned by it, mode 0600), so that no other account can hold a writer up by locking
// what writers lock. One left with a wider mode is replaced, since another account may hold
// it open; one that another account owns is refused. The lock goes with the descriptor.
UniqueFd lock_writers(const std::filesystem::path& file) {
  std::filesystem::path lock = file;
  lock += ".lock";
  for (;;) {
    UniqueFd fd(::open(lock.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    if (!fd) throw Error(fmt::format("open {}: {}", lock.string(), std::strerror(errno)));
    struct stat held {};
    if (::fstat(fd.get(), &held) != 0) throw Error(fmt::format("stat {}: {}", lock.string(), std::strerror(errno)));
    if (!S_ISREG(held.st_mode)) throw Error(fmt::format("lock file {} is not a regular file", lock.string()));
    if (held.st_uid != ::geteuid()) {
      throw Error(fmt::format("lock file {} belongs to another account (uid {}); refusing to use it", lock.string(),
                              held.st_uid));
    }
    if ((held.st_mode & 077) != 0) {
      if (::unlink(lock.c_str()) != 0 && errno != ENOENT) {
        throw Error(fmt::format("remove {}: {}", lock.string(), std::strerror(errno)));
      }
      continue;
    }
    while (::flock(fd.get(), LOCK_EX) != 0) {
      if (errno != EINTR) throw Error(fmt::format("lock {}: {}", lock.string(), std::strerror(errno)));
    }
    struct stat current {};
    if (::lstat(lock.c_str(), &current) != 0 || held.st_ino != current.st_ino || held.st_dev != current.st_dev) {
      continue;  // a wide one replaced meanwhile: lock the one there now
    }
    return fd;
  }
}

// Load, change and save (when `change` says it changed something) under the writers' lock,
// which other processes of this account honour too.
bool modify_file(const std::filesystem::path& file, const std::function<bool(Document&)>& change) {
  static std::mutex in_process;
  std::lock_guard guard(in_process);
  const std::string context = fmt::format("write registry {}", file.string());
  try {
    if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path());
    const UniqueFd lock = lock_writers(file);
    // A registry never written starts as an empty file, as it always has.
    const UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!fd) throw Error(fmt::format("open {}: {}", file.string(), std::strerror(errno)));
    // No writer can replace either file before we let go of the lock.
    Document doc = parse_document(read_file(file));
    const Document stored_secrets = *load_secrets(file, true);
    overlay(doc, stored_secrets);
    const bool changed = change(doc);
    if (!changed) return false;
    // Secret values are written first, so that moving one out of the shared file (where an
    // earlier version kept it) never loses it.
    auto [shared, secrets] = split_secrets(std::move(doc));
    if (secrets != stored_secrets) write_file_atomic(secrets_file_of(file), render_document(secrets), kSecretsFileMode);
    write_file_atomic(file, render_document(shared), kRegistryFileMode);
    return true;
  } catch (...) {
    rethrow_with_context(context);
  }
}

}  // namespace

std::string_view reg_type_name(RegType type) {
  switch (type) {
    case RegType::Sz: return "REG_SZ";
    case RegType::ExpandSz: return "REG_EXPAND_SZ";
    case RegType::MultiSz: return "REG_MULTI_SZ";
    case RegType::Dword: return "REG_DWORD";
    case RegType::Other: break;
  }
  return "REG_NONE";
}

const std::string* RegValue::text() const {
  return (type == RegType::Sz || type == RegType::ExpandSz) ? std::get_if<std::string>(&data) : nullptr;
}

const std::vector<std::string>* RegValue::lines() const {
  return type == RegType::MultiSz ? std::get_if<std::vector<std::string>>(&data) : nullptr;
}

std::optional<std::uint32_t> RegValue::number() const {
  if (type != RegType::Dword) return std::nullopt;
  return std::get<std::uint32_t>(data);
}

const RegValue* RegKey::value(std::string_view name) const {
  auto it = find_named(values_, name);
  return it == values_.end() ? nullptr : &it->second;
}

namespace {

class FileStore final : public RegistryStore {
 public:
  explicit FileStore(std::filesystem::path file) : file_(std::move(file)) {}
  Document load() const override { return load_file(file_); }
  bool modify(const std::function<bool(Document&)>& change) const override { return modify_file(file_, change); }

 private:
  std::filesystem::path file_;
};

class MemoryStore final : public RegistryStore {
 public:
  Document load() const override {
    std::lock_guard lock(mutex_);
    return doc_;
  }
  bool modify(const std::function<bool(Document&)>& change) const override {
    std::lock_guard lock(mutex_);
    Document doc = doc_;
    const bool changed = change(doc);
    if (changed) doc_ = std::move(doc);
    return changed;
  }

 private:
  mutable std::mutex mutex_;
  mutable Document doc_;
};

}  // namespace

Registry::Registry(std::filesystem::path file) : store_(std::make_shared<FileStore>(std::move(file))) {}

Registry Registry::in_memory() { return Registry(std::make_shared<MemoryStore>()); }

std::filesystem::path Registry::file_from_environment(const Environment& env) {
  if (auto v = env.get(kRegistryEnvVar)) return std::filesystem::path(*v);
  return std::filesystem::path(kDefaultRegistryFile);
}

RegKey Registry::open_key(std::string_view key_path) const {
  Document doc = store_->load();
  auto it = find_named(doc, key_path);
  if (it == doc.end()) throw Error(fmt::format("registry key {} not found", key_path));
  return RegKey(it->first, std::move(it->second));
}

std::optional<RegValue> Registry::get_value(std::string_view key_path, std::string_view name) const {
  Document doc = store_->load();
  auto it = find_named(doc, key_path);
  if (it == doc.end()) return std::nullopt;
  auto vit = find_named(it->second, name);
  if (vit == it->second.end()) return std::nullopt;
  return std::move(vit->second);
}

std::vector<std::string> Registry::subkey_names(std::string_view key_path) const {
  const Document doc = store_->load();
  bool found = false;
  std::vector<std::string> names;
  for (const auto& [path, values] : doc) {
    const std::string_view stored(path);
    if (iequals(stored, key_path)) {
      found = true;
      continue;
    }
    if (stored.size() <= key_path.size() + 1 || stored[key_path.size()] != '\\' ||
        !iequals(stored.substr(0, key_path.size()), key_path)) {
      continue;
    }
    found = true;
    std::string_view rest = stored.substr(key_path.size() + 1);
    rest = rest.substr(0, rest.find('\\'));
    if (std::none_of(names.begin(), names.end(), [&](const std::string& n) { return iequals(n, rest); })) {
      names.emplace_back(rest);
    }
  }
  if (!found) throw Error(fmt::format("registry key {} not found", key_path));
  return names;
}

void Registry::set_value(std::string_view key_path, std::string_view name, const RegValue& value) const {
  store_->modify([&](Document& doc) {
    auto it = find_named(doc, key_path);
    if (it == doc.end()) it = doc.insert(doc.end(), {std::string(key_path), {}});
    auto vit = find_named(it->second, name);
    if (vit == it->second.end()) {
      it->second.emplace_back(std::string(name), value);
    } else {
      vit->second = value;
    }
    return true;
  });
}

bool Registry::delete_value(std::string_view key_path, std::string_view name) const {
  return store_->modify([&](Document& doc) {
    auto it = find_named(doc, key_path);
    if (it == doc.end()) return false;
    auto vit = find_named(it->second, name);
    if (vit == it->second.end()) return false;
    it->second.erase(vit);
    return true;
  });
}

bool Registry::delete_key(std::string_view key_path) const {
  return store_->modify([&](Document& doc) {
    auto it = find_named(doc, key_path);
    if (it == doc.end()) return false;
    doc.erase(it);
    return true;
  });
}

}  // namespace brimvale::platform
