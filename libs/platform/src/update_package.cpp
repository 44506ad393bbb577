#include "brimvale/platform/update_package.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "brimvale/base/error.hpp"
#include "brimvale/base/file_io.hpp"
#include "brimvale/base/json.hpp"
#include "brimvale/base/unique_fd.hpp"
#include "brimvale/platform/registry.hpp"

namespace brimvale::json {
template <>
struct Record<platform::PackageInfo> {
  using T = platform::PackageInfo;
  static constexpr std::string_view name = "PackageInfo";
  static constexpr auto fields = std::tuple{field("product", &T::product), field("version", &T::version)};
};
}  // namespace brimvale::json

namespace brimvale::platform {
namespace {

constexpr std::size_t kLengthBytes = 8;
constexpr std::string_view kPayloadFolder = "payload";

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct CmsFree {
  void operator()(CMS_ContentInfo* c) const { CMS_ContentInfo_free(c); }
};
struct StoreFree {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
struct ArchiveFree {
  void operator()(archive* a) const { archive_read_free(a); }
};

std::string openssl_reason() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown failure";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

std::unique_ptr<archive, ArchiveFree> open_archive(std::string_view content) {
  std::unique_ptr<archive, ArchiveFree> a(archive_read_new());
  if (!a) throw Error("package archive: out of memory");
  archive_read_support_format_tar(a.get());
  if (archive_read_open_memory(a.get(), content.data(), content.size()) != ARCHIVE_OK) {
    throw Error(fmt::format("package archive: {}", archive_error_string(a.get())));
  }
  return a;
}

// The components of `path` split at '/'; an empty one stays (as "").
std::vector<std::string_view> path_components(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    parts.push_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) return parts;
    start = slash + 1;
  }
}

// The entry's path inside payload/ as its components (none for payload/ itself), or nullopt
// for an entry outside it. Error for a path or kind that could write outside the destination:
// an absolute path, an empty, "." or ".." component (so that nothing after the prefix can be
// absolute either), a link or a special file. A folder's one trailing '/' is its form in tar.
std::optional<std::vector<std::string>> payload_path(archive_entry* entry) {
  const char* raw = archive_entry_pathname(entry);
  const std::string path = raw ? raw : "";
  const auto unsafe = [&] { return Error(fmt::format("unsafe package entry {}", path)); };
  std::string_view checked = path;
  if (checked.ends_with('/')) checked.remove_suffix(1);
  if (checked.empty() || checked.front() == '/') throw unsafe();
  const std::vector<std::string_view> parts = path_components(checked);
  for (const std::string_view part : parts) {
    if (part.empty() || part == "." || part == "..") throw unsafe();
  }
  const auto type = archive_entry_filetype(entry);
  if (archive_entry_hardlink(entry) != nullptr || (type != AE_IFREG && type != AE_IFDIR)) throw unsafe();
  if (parts.front() != kPayloadFolder) return std::nullopt;
  return std::vector<std::string>(parts.begin() + 1, parts.end());
}

std::string joined_path(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : "/") + p;
  return out;
}

// Opens the folder `name` below `parent`, making it first when missing; never through a link.
UniqueFd open_folder_below(int parent, const std::string& name, const std::filesystem::path& shown) {
  if (::mkdirat(parent, name.c_str(), 0755) != 0 && errno != EEXIST) {
    throw Error(fmt::format("create {}: {}", shown.string(), std::strerror(errno)));
  }
  UniqueFd fd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) throw Error(fmt::format("open {}: {}", shown.string(), std::strerror(errno)));
  return fd;
}

// The folder that holds the last component of `parts`, walked down from `root` one component
// at a time (made where missing), so that no link and no text path can lead out of it.
UniqueFd parent_folder_below(int root, const std::vector<std::string>& parts, const std::filesystem::path& destination) {
  UniqueFd current(::fcntl(root, F_DUPFD_CLOEXEC, 0));
  if (!current) throw Error(fmt::format("open {}: {}", destination.string(), std::strerror(errno)));
  std::filesystem::path shown = destination;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    shown /= parts[i];
    current = open_folder_below(current.get(), parts[i], shown);
  }
  return current;
}

}  // namespace

std::filesystem::path update_publisher_file(const Environment& env) {
  return Registry::file_from_environment(env).parent_path() / kPublisherFileName;
}

PackageParts split_package(std::string_view package) {
  if (package.size() < kPackageSignatureMagic.size() + kLengthBytes || !package.ends_with(kPackageSignatureMagic)) {
    throw Error("package is not signed");
  }
  const std::string_view length_bytes =
      package.substr(package.size() - kPackageSignatureMagic.size() - kLengthBytes, kLengthBytes);
  std::uint64_t length = 0;
  for (const char c : length_bytes) length = (length << 8) | static_cast<unsigned char>(c);
  const std::size_t trailer = kPackageSignatureMagic.size() + kLengthBytes;
  if (length == 0 || length > package.size() - trailer) throw Error("package is not signed");
  const std::size_t signature_at = package.size() - trailer - static_cast<std::size_t>(length);
  return PackageParts{package.substr(0, signature_at), package.substr(signature_at, static_cast<std::size_t>(length))};
}

void verify_package_signature(std::string_view package, const std::filesystem::path& publisher_file) {
  const PackageParts parts = split_package(package);

  std::unique_ptr<X509_STORE, StoreFree> store(X509_STORE_new());
  if (!store) throw Error("signature check: out of memory");
  std::string pem;
  try {
    pem = read_file(publisher_file);
  } catch (const std::exception& e) {
    throw Error(fmt::format("no trusted publisher ({})", e.what()));
  }
  {
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    int added = 0;
    while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
      if (X509_STORE_add_cert(store.get(), cert) == 1) ++added;
      X509_free(cert);
    }
    ERR_clear_error();
    if (added == 0) throw Error(fmt::format("no trusted publisher (no certificate in {})", publisher_file.string()));
  }
  // A publisher certificate itself may be the anchor, CA or not; code signing is the purpose.
  X509_STORE_set_flags(store.get(), X509_V_FLAG_PARTIAL_CHAIN);
  X509_STORE_set_purpose(store.get(), X509_PURPOSE_ANY);

  const auto* der = reinterpret_cast<const unsigned char*>(parts.signature.data());
  std::unique_ptr<CMS_ContentInfo, CmsFree> cms(
      d2i_CMS_ContentInfo(nullptr, &der, static_cast<long>(parts.signature.size())));
  if (!cms) throw Error(fmt::format("signature does not verify: {}", openssl_reason()));
  std::unique_ptr<BIO, BioFree> content(
      BIO_new_mem_buf(parts.content.data(), static_cast<int>(parts.content.size())));
  if (CMS_verify(cms.get(), nullptr, store.get(), content.get(), nullptr, CMS_BINARY) != 1) {
    throw Error(fmt::format("signature does not verify: {}", openssl_reason()));
  }
}

PackageInfo read_package_info(std::string_view content) {
  auto a = open_archive(content);
  archive_entry* entry = nullptr;
  while (archive_read_next_header(a.get(), &entry) == ARCHIVE_OK) {
    const char* name = archive_entry_pathname(entry);
    if (name == nullptr || std::string_view(name) != "package.json") continue;
    std::string text;
    char buffer[8192];
    for (;;) {
      const la_ssize_t n = archive_read_data(a.get(), buffer, sizeof buffer);
      if (n < 0) throw Error(fmt::format("package.json: {}", archive_error_string(a.get())));
      if (n == 0) break;
      text.append(buffer, static_cast<std::size_t>(n));
    }
    try {
      return json::from_json<PackageInfo>(text);
    } catch (...) {
      rethrow_with_context("package.json");
    }
  }
  throw Error("package has no package.json");
}

void unpack_payload(std::string_view content, const std::filesystem::path& destination) {
  // Every entry is checked before the first byte is written.
  {
    auto a = open_archive(content);
    archive_entry* entry = nullptr;
    int rc = ARCHIVE_OK;
    while ((rc = archive_read_next_header(a.get(), &entry)) == ARCHIVE_OK) (void)payload_path(entry);
    if (rc != ARCHIVE_EOF) throw Error(fmt::format("package archive: {}", archive_error_string(a.get())));
  }
  std::error_code ec;
  if (!std::filesystem::create_directory(destination, ec) || ec) {
    throw Error(fmt::format("create {}: {}", destination.string(), ec ? ec.message() : "it exists"));
  }
  const UniqueFd root(::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root) throw Error(fmt::format("open {}: {}", destination.string(), std::strerror(errno)));
  auto a = open_archive(content);
  archive_entry* entry = nullptr;
  while (archive_read_next_header(a.get(), &entry) == ARCHIVE_OK) {
    const auto inside = payload_path(entry);
    if (!inside || inside->empty()) continue;
    const std::filesystem::path target = destination / joined_path(*inside);
    const UniqueFd parent = parent_folder_below(root.get(), *inside, destination);
    const auto mode = static_cast<mode_t>(archive_entry_perm(entry) & 0755);
    if (archive_entry_filetype(entry) == AE_IFDIR) {
      (void)open_folder_below(parent.get(), inside->back(), target);
      continue;
    }
    const UniqueFd fd(
        ::openat(parent.get(), inside->back().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) throw Error(fmt::format("create {}: {}", target.string(), std::strerror(errno)));
    char buffer[65536];
    for (;;) {
      const la_ssize_t n = archive_read_data(a.get(), buffer, sizeof buffer);
      if (n < 0) throw Error(fmt::format("package archive: {}", archive_error_string(a.get())));
      if (n == 0) break;
      for (la_ssize_t done = 0; done < n;) {
        const ssize_t w = ::write(fd.get(), buffer + done, static_cast<std::size_t>(n - done));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) throw Error(fmt::format("write {}: {}", target.string(), std::strerror(errno)));
        done += w;
      }
    }
    if (::fchmod(fd.get(), mode) != 0) throw Error(fmt::format("chmod {}: {}", target.string(), std::strerror(errno)));
  }
}

std::int32_t installer_exit_code(int status) {
  // ERROR_INSTALL_USEREXIT, ERROR_INSTALL_FAILURE, ERROR_INSTALL_ALREADY_RUNNING,
  // ERROR_INSTALL_PACKAGE_OPEN_FAILED, ERROR_INSTALL_PACKAGE_INVALID, ERROR_INSTALL_PACKAGE_REJECTED,
  // ERROR_INVALID_COMMAND_LINE, ERROR_SUCCESS_REBOOT_INITIATED, ERROR_SUCCESS_REBOOT_REQUIRED.
  static constexpr std::int32_t kKnownCodes[] = {1602, 1603, 1618, 1619, 1620, 1625, 1639, 1641, 3010};
  if (status > 0 && status < 256) {
    for (const std::int32_t code : kKnownCodes) {
      if ((code & 0xff) == status) return code;
    }
  }
  return status;
}

}  // namespace brimvale::platform
