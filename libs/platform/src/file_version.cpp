#include "brimvale/platform/file_version.hpp"

#include <elf.h>
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>
#include <vector>

#include "brimvale/base/error.hpp"
#include "brimvale/base/os_error.hpp"
#include "brimvale/base/unique_fd.hpp"

namespace brimvale::platform {
namespace {

// Caps what is read of a header table or a note: a corrupt file cannot make us allocate much.
constexpr std::uint64_t kVersionTableLimit = 1 << 20;

struct NoVersionResource {};

class VersionFile {
 public:
  explicit VersionFile(const std::filesystem::path& path) : path_(path) {
    fd_.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd_) {
      if (errno == ENOENT || errno == ENOTDIR) throw NoVersionResource{};
      fail(errno);
    }
  }
  // `size` bytes at `offset`; none when the file is shorter.
  std::optional<std::vector<unsigned char>> read(std::uint64_t offset, std::uint64_t size) const {
    if (size > kVersionTableLimit) return std::nullopt;
    std::vector<unsigned char> out(size);
    std::size_t done = 0;
    while (done < size) {
      const ssize_t n = ::pread(fd_.get(), out.data() + done, size - done, static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) fail(errno);
      if (n == 0) return std::nullopt;
      done += static_cast<std::size_t>(n);
    }
    return out;
  }

 private:
  [[noreturn]] void fail(int error_number) const {
    throw Error("GetFileVersionInfoW",
                std::make_exception_ptr(Error(os_error_text(std::error_code(error_number, std::generic_category())))));
  }
  std::filesystem::path path_;
  UniqueFd fd_;
};

template <class T>
T version_load(const std::vector<unsigned char>& bytes, std::size_t at) {
  T value;
  std::memcpy(&value, bytes.data() + at, sizeof value);
  return value;
}

// The note's descriptor (its four numbers), none when the section is missing.
std::optional<FileVersion> version_from_elf(const VersionFile& file) {
  const auto header = file.read(0, sizeof(Elf64_Ehdr));
  if (!header || std::memcmp(header->data(), ELFMAG, SELFMAG) != 0 || (*header)[EI_CLASS] != ELFCLASS64 ||
      (*header)[EI_DATA] != ELFDATA2LSB) {
    throw NoVersionResource{};
  }
  const auto ehdr = version_load<Elf64_Ehdr>(*header, 0);
  if (ehdr.e_shentsize != sizeof(Elf64_Shdr) || ehdr.e_shnum == 0 || ehdr.e_shstrndx >= ehdr.e_shnum) {
    throw NoVersionResource{};
  }
  const auto table = file.read(ehdr.e_shoff, std::uint64_t{ehdr.e_shnum} * sizeof(Elf64_Shdr));
  if (!table) throw NoVersionResource{};
  const auto section = [&](std::size_t i) { return version_load<Elf64_Shdr>(*table, i * sizeof(Elf64_Shdr)); };
  const Elf64_Shdr names_header = section(ehdr.e_shstrndx);
  const auto names = file.read(names_header.sh_offset, names_header.sh_size);
  if (!names) throw NoVersionResource{};
  for (std::size_t i = 0; i < ehdr.e_shnum; ++i) {
    const Elf64_Shdr s = section(i);
    if (s.sh_name >= names->size()) continue;
    const char* name = reinterpret_cast<const char*>(names->data()) + s.sh_name;
    const std::size_t room = names->size() - s.sh_name;
    if (std::string_view(name, ::strnlen(name, room)) != kVersionNoteSection) continue;
    const auto note = file.read(s.sh_offset, s.sh_size);
    const std::size_t owner_room = (kVersionNoteOwner.size() + 1 + 3) & ~std::size_t{3};
    if (!note || note->size() < sizeof(Elf64_Nhdr) + owner_room + 8) throw std::invalid_argument("short note");
    const auto nhdr = version_load<Elf64_Nhdr>(*note, 0);
    const char* owner = reinterpret_cast<const char*>(note->data()) + sizeof(Elf64_Nhdr);
    if (nhdr.n_namesz != kVersionNoteOwner.size() + 1 || nhdr.n_descsz != 8 || nhdr.n_type != kVersionNoteType ||
        std::string_view(owner, kVersionNoteOwner.size()) != kVersionNoteOwner) {
      throw std::invalid_argument("not the version note");
    }
    const std::size_t desc = sizeof(Elf64_Nhdr) + owner_room;
    return FileVersion{version_load<std::uint16_t>(*note, desc), version_load<std::uint16_t>(*note, desc + 2),
                       version_load<std::uint16_t>(*note, desc + 4), version_load<std::uint16_t>(*note, desc + 6)};
  }
  return std::nullopt;
}

}  // namespace

std::string file_version_text(const FileVersion& v) {
  return fmt::format("({}, {}, {}, {})", v.major, v.minor, v.build, v.revision);
}

FileVersion read_file_version(const std::filesystem::path& path) {
  const auto no_resource = [&] {
    return Error(fmt::format("GetFileVersionInfoSizeW returned 0 for {}; no version resource", path.string()));
  };
  try {
    const VersionFile file(path);
    if (auto version = version_from_elf(file)) return *version;
    throw no_resource();
  } catch (const NoVersionResource&) {
    throw no_resource();
  } catch (const std::invalid_argument&) {
    throw Error("VerQueryValueW didn't yield VS_FIXEDFILEINFO");
  }
}

}  // namespace brimvale::platform
