#pragma once
// The account whose rights the viewer's file operations use. An agent started with the
// service's rights (broker mode) serves the user logged on in the console session: its file
// operations run on a pool of threads whose file-system identity (fsuid, fsgid, group list) is
// that user's, so they open, make, rename and delete exactly what the user may, own what they
// make, and delete into the user's own trash. With nobody logged on they keep the service's
// account. The rest of the agent (capture, input) keeps the process's rights.

#include <sys/types.h>

#include <memory>
#include <optional>
#include <vector>

#include "brimvale/platform/environment.hpp"
#include "brimvale/platform/sessions.hpp"
#include "brimvale/runtime/blocking_pool.hpp"

namespace brimvale::capture_agent::file_ops {

// Threads of the pool that carries the user's file operations.
inline constexpr std::size_t kFileAccountThreads = 4;

struct FileAccount {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;  // the account's group list (its own group included)
};

// The account of `user` with its group list from the system's group database. Throws Error
// when the group list cannot be read.
FileAccount file_account_of(const platform::SessionUser& user);

// Gives the calling thread, and only it, the file-system identity of `account` (group list,
// fsgid, fsuid), so that the kernel checks its file accesses as that account's. Needs the
// process's rights to change identities (root). Throws Error when any step does not take.
void become_file_account(const FileAccount& account);

// The user whose rights the file operations of an agent over `sessions` use: the user logged
// on in the console session when this process runs as root and the user is another account;
// none otherwise (nobody logged on, no console, the table unreadable, or the agent is the
// user's own process already).
std::optional<platform::SessionUser> console_file_user(const platform::SessionTable& sessions);

// Where the file operations of the process run, and with which environment (home folder,
// trash, paste folders): a pool of `user`'s identity and the user's own environment; without a
// user, no pool of its own (the runtime's) and the process's environment.
struct FileAccess {
  std::unique_ptr<runtime::BlockingPool> pool;
  platform::Environment environment;
};
// Throws Error when the user's identity cannot be taken (then no file operation may run).
FileAccess file_access_for(const std::optional<platform::SessionUser>& user, const platform::Environment& process);

}  // namespace brimvale::capture_agent::file_ops
