#pragma once
// Shared libraries a program loads when it first needs them (code whose libraries it should
// not map at rest), taken only from the program's own folder and only when that file is as
// trustworthy as the program itself: a regular file (a symbolic link there is never followed),
// owned by root or by the account the program runs as, that neither its group nor others may
// write. The file looked at is the file loaded: it is opened once, checked through its
// descriptor and loaded through that descriptor.
//
// A module is loaded with every symbol bound at once and none of its symbols made visible to
// other libraries. Plain blocking calls (file checks and the dynamic loader); any thread.

#include <filesystem>
#include <memory>
#include <string_view>

#include "brimvale/base/error.hpp"

namespace brimvale::platform {

// A module file that is not trusted: a symbolic link, not a regular file, another account's,
// or writable by other accounts. The text says which.
class ModuleRefused : public Error {
 public:
  using Error::Error;
};

// A loaded module: a cheap handle, copies share it; the module is unloaded when the last copy
// goes (the dynamic loader still keeps it while anything else holds it). Copies may be used
// and dropped on any thread.
class LoadedModule {
 public:
  // Where it was loaded from.
  const std::filesystem::path& path() const noexcept;
  // The address of the exported symbol `name`; valid while a copy of this handle lives.
  // Throws Error "symbol {name} not found in {path}" when the module exports none.
  void* symbol(const char* name) const;

  struct State;

 private:
  friend LoadedModule load_trusted_module(std::string_view file_name);
  explicit LoadedModule(std::shared_ptr<const State> state) noexcept : state_(std::move(state)) {}
  std::shared_ptr<const State> state_;
};

// Loads the module `file_name` (a bare file name) from the folder of this process's program
// (/proc/self/exe), or shares it when it is loaded already. Throws Error '"{name}" is not a
// file name of the program's folder' for a name with a folder part; ModuleRefused "module {path}
// is a symbolic link; refusing to load it", "... is not a regular file; ...", "... belongs to
// another account (uid {n}); ..." or "... is writable by other accounts (mode {o}); ...";
// Error "loading the module {path}" over the operating system's error (a missing file:
// "No such file or directory (os error 2)") or over the dynamic loader's text.
LoadedModule load_trusted_module(std::string_view file_name);

}  // namespace brimvale::platform
