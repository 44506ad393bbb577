#include "brimvale/platform/loadable_module.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "brimvale/base/os_error.hpp"
#include "brimvale/base/unique_fd.hpp"

namespace brimvale::platform {

struct LoadedModule::State {
  std::filesystem::path path;
  void* handle = nullptr;
  // Kept open while the module is loaded: the loader knows the module by the name
  // "/proc/self/fd/<n>", and a name it knows is answered with the module it has, so that
  // number must not be handed to another file before the module is unloaded.
  UniqueFd fd;

  ~State() {
    if (handle != nullptr) ::dlclose(handle);
  }
};

namespace {

constexpr mode_t kGroupOrOthersWrite = S_IWGRP | S_IWOTH;

std::filesystem::path program_folder() {
  std::error_code ec;
  const auto program = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) {
    throw Error("reading the program's path /proc/self/exe", std::make_exception_ptr(std::system_error(ec)));
  }
  return program.parent_path();
}

// The loader's complaint without the descriptor path it names ("/proc/self/fd/5: "): the
// context names the file.
std::string loader_error(std::string_view through) {
  const char* text = ::dlerror();
  std::string_view complaint = text != nullptr ? text : "unknown dynamic loader error";
  if (complaint.starts_with(through) && complaint.substr(through.size()).starts_with(": ")) {
    complaint.remove_prefix(through.size() + 2);
  }
  return std::string(complaint);
}

}  // namespace

const std::filesystem::path& LoadedModule::path() const noexcept { return state_->path; }

void* LoadedModule::symbol(const char* name) const {
  ::dlerror();
  void* address = ::dlsym(state_->handle, name);
  if (address == nullptr) throw Error(fmt::format("symbol {} not found in {}", name, state_->path.string()));
  return address;
}

LoadedModule load_trusted_module(std::string_view file_name) {
  const std::filesystem::path name(file_name);
  if (file_name.empty() || name.has_parent_path() || name == "." || name == "..") {
    throw Error(fmt::format("\"{}\" is not a file name of the program's folder", file_name));
  }
  auto state = std::make_shared<LoadedModule::State>();
  state->path = program_folder() / name;
  const auto refuse = [&](std::string_view why) {
    return ModuleRefused(fmt::format("module {} {}; refusing to load it", state->path.string(), why));
  };
  const auto failed = [&](const std::string& why) {
    return Error(fmt::format("loading the module {}", state->path.string()), std::make_exception_ptr(Error(why)));
  };

  // From here on the descriptor, not the name: what is looked at is what is loaded.
  state->fd.reset(::open(state->path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!state->fd) {
    if (errno == ELOOP) throw refuse("is a symbolic link");
    throw failed(os_error_text(errno));
  }
  struct stat st {};
  if (::fstat(state->fd.get(), &st) != 0) throw failed(os_error_text(errno));
  if (!S_ISREG(st.st_mode)) throw refuse("is not a regular file");
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
    throw refuse(fmt::format("belongs to another account (uid {})", st.st_uid));
  }
  if ((st.st_mode & kGroupOrOthersWrite) != 0) {
    throw refuse(fmt::format("is writable by other accounts (mode {:04o})", st.st_mode & 07777));
  }

  const std::string through = fmt::format("/proc/self/fd/{}", state->fd.get());
  state->handle = ::dlopen(through.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (state->handle == nullptr) throw failed(loader_error(through));
  return LoadedModule(std::move(state));
}

}  // namespace brimvale::platform
