#pragma once
// Opening the indirect display's shared objects (the section and its semaphore) without
// trusting a name that another account could have made first: both live in /dev/shm, where
// every account may create names. Internal to the capture library; any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "brimvale/base/unique_fd.hpp"

namespace brimvale::capture::detail {

struct IddObject {
  UniqueFd fd;              // empty when the object could not be opened or was refused
  int error = 0;            // the open's errno when fd is empty and there is no refusal
  std::optional<std::string> refusal;  // why the object is not believed ("belongs to …")
  std::uint64_t size = 0;   // the object's size when opened
};

// Opens the shared-memory object `shm_name` with `flags` (O_RDONLY or O_RDWR; never creates,
// never blocks, never follows a link) and believes it only when it is a regular object owned
// by root or this process's account that neither its group nor others may write; otherwise
// `refusal` says why ("belongs to another account (uid N)", "is writable by other accounts
// (mode 0666)", "is not a regular file", "is a symbolic link") and fd is empty. Only a name
// with nothing at it, or a plain object that cannot be opened for another reason, leaves
// `error` without a refusal.
IddObject open_idd_object(const std::string& shm_name, int flags);

// The shared-memory name under which the C library keeps the named semaphore `sem_name`
// ("/GlimmerframeIddFrameReady" → "/sem.GlimmerframeIddFrameReady").
std::string semaphore_shm_name(std::string_view sem_name);

// Reads up to `length` bytes at `offset` of the object into `out` through its descriptor
// (a section shrunk meanwhile gives a short count, never a fault). Returns the count read.
// Throws Error "read IDD section: <reason>" when the read fails.
std::uint64_t read_idd_object(int fd, std::uint8_t* out, std::uint64_t length, std::uint64_t offset);

}  // namespace brimvale::capture::detail
