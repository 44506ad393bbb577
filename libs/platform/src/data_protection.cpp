#include "brimvale/platform/data_protection.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>

#include <fmt/format.h>

#include "brimvale/base/base64.hpp"
#include "brimvale/base/bytes.hpp"
#include "brimvale/base/error.hpp"
#include "brimvale/base/random.hpp"
#include "brimvale/base/unique_fd.hpp"

namespace brimvale::platform {
namespace {

constexpr std::size_t kKeyBytes = 32;
constexpr std::size_t kNonceBytes = 12;
constexpr std::size_t kTagBytes = 16;

using UserKey = std::array<std::uint8_t, kKeyBytes>;

struct CipherFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

[[noreturn]] void fail_key(const std::filesystem::path& file, std::string_view what, int err) {
  throw Error(fmt::format("user key {}: {}: {}", file.string(), what, std::strerror(err)));
}

// Reads the whole key; false when there is no key file.
bool read_key(const std::filesystem::path& file, UserKey& key) {
  const UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return false;
    fail_key(file, "open", errno);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) fail_key(file, "stat", errno);
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    throw Error(fmt::format("user key {}: not a private file of this user", file.string()));
  }
  std::size_t got = 0;
  while (got < key.size()) {
    const ssize_t n = ::read(fd.get(), key.data() + got, key.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail_key(file, "read", errno);
    if (n == 0) throw Error(fmt::format("user key {}: too short", file.string()));
    got += static_cast<std::size_t>(n);
  }
  return true;
}

// The key, made on first need: the folder 0700, the file created exclusively (0600) so two
// writers never each keep a different key.
UserKey load_or_create_key(const std::filesystem::path& file) {
  UserKey key{};
  if (read_key(file, key)) return key;
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  if (ec) throw Error(fmt::format("user key {}: create folder: {}", file.string(), ec.message()));
  std::filesystem::permissions(file.parent_path(), std::filesystem::perms::owner_all, ec);
  random_bytes(key);
  const std::filesystem::path partial = file.string() + ".new";
  std::filesystem::remove(partial, ec);
  {
    const UniqueFd fd(::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) fail_key(file, "create", errno);
    if (::write(fd.get(), key.data(), key.size()) != static_cast<ssize_t>(key.size()) || ::fsync(fd.get()) != 0) {
      fail_key(file, "write", errno);
    }
  }
  // Another process may have made its key first: link() refuses to replace it, and that key wins.
  if (::link(partial.c_str(), file.c_str()) != 0 && errno != EEXIST) {
    const int err = errno;
    std::filesystem::remove(partial, ec);
    fail_key(file, "create", err);
  }
  std::filesystem::remove(partial, ec);
  if (!read_key(file, key)) throw Error(fmt::format("user key {}: vanished", file.string()));
  return key;
}

}  // namespace

std::string UserDataProtection::protect(std::string_view secret) const {
  const UserKey key = load_or_create_key(key_file_);
  Bytes sealed(kNonceBytes + secret.size() + kTagBytes);
  random_bytes(std::span<std::uint8_t>(sealed.data(), kNonceBytes));
  std::unique_ptr<EVP_CIPHER_CTX, CipherFree> ctx(EVP_CIPHER_CTX_new());
  int n = 0;
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), sealed.data()) != 1 ||
      EVP_EncryptUpdate(ctx.get(), sealed.data() + kNonceBytes, &n, reinterpret_cast<const unsigned char*>(secret.data()),
                        static_cast<int>(secret.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), sealed.data() + kNonceBytes + n, &n) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagBytes),
                          sealed.data() + kNonceBytes + secret.size()) != 1) {
    throw Error("protect secret: AES-GCM failed");
  }
  return std::string(kProtectedPrefix) + base64_encode(sealed);
}

std::string UserDataProtection::unprotect(std::string_view value) const {
  if (!is_protected(value)) throw Error("unprotect secret: not a protected value");
  Bytes sealed;
  try {
    sealed = base64_decode_strict(value.substr(kProtectedPrefix.size()));
  } catch (...) {
    rethrow_with_context("unprotect secret");
  }
  if (sealed.size() < kNonceBytes + kTagBytes) throw Error("unprotect secret: too short");
  UserKey key{};
  if (!read_key(key_file_, key)) throw Error("unprotect secret: no user key");
  const std::size_t body = sealed.size() - kNonceBytes - kTagBytes;
  std::string secret(body, '\0');
  std::unique_ptr<EVP_CIPHER_CTX, CipherFree> ctx(EVP_CIPHER_CTX_new());
  int n = 0;
  std::array<std::uint8_t, kTagBytes> tag{};
  std::memcpy(tag.data(), sealed.data() + kNonceBytes + body, kTagBytes);
  const bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), sealed.data()) == 1 &&
                  EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(secret.data()), &n,
                                    sealed.data() + kNonceBytes, static_cast<int>(body)) == 1 &&
                  EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagBytes), tag.data()) == 1 &&
                  EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(secret.data()) + n, &n) == 1;
  if (!ok) {
    std::fill(secret.begin(), secret.end(), '\0');
    throw Error("unprotect secret: it does not open under this user's key");
  }
  return secret;
}

}  // namespace brimvale::platform
