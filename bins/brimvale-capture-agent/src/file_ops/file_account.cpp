#include "file_ops/file_account.hpp"

#include <grp.h>
#include <sys/fsuid.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "brimvale/base/error.hpp"
#include "brimvale/base/os_error.hpp"
#include "brimvale/logging/logging.hpp"
#include "file_ops/file_op_task.hpp"

namespace brimvale::capture_agent::file_ops {
namespace {

// The most groups an account's list is read with.
constexpr int kMaxGroups = 65536;

}  // namespace

FileAccount file_account_of(const platform::SessionUser& user) {
  FileAccount account{user.uid, user.gid, {}};
  int count = 64;
  for (;;) {
    account.groups.resize(static_cast<std::size_t>(count));
    int n = count;
    if (::getgrouplist(user.name.c_str(), user.gid, account.groups.data(), &n) >= 0) {
      account.groups.resize(static_cast<std::size_t>(n));
      return account;
    }
    if (n <= count || n > kMaxGroups) throw Error("getgrouplist(" + user.name + ") failed");
    count = n;
  }
}

void become_file_account(const FileAccount& account) {
  // The raw calls: the C library's setgroups changes every thread of the process, and only
  // this thread may change.
  if (::syscall(SYS_setgroups, account.groups.size(), account.groups.data()) != 0) {
    throw Error("setgroups for the file account: " + os_error_text(errno));
  }
  ::setfsgid(account.gid);
  // An invalid id changes nothing and returns the one in force.
  if (static_cast<gid_t>(::setfsgid(static_cast<gid_t>(-1))) != account.gid) {
    throw Error("setfsgid(" + std::to_string(account.gid) + ") did not take");
  }
  ::setfsuid(account.uid);
  if (static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1))) != account.uid) {
    throw Error("setfsuid(" + std::to_string(account.uid) + ") did not take");
  }
}

std::optional<platform::SessionUser> console_file_user(const platform::SessionTable& sessions) {
  if (::geteuid() != 0) return std::nullopt;  // the user's own agent has the user's rights already
  const platform::SessionId console = sessions.active_console_session();
  if (console == platform::kNoConsoleSession) return std::nullopt;
  try {
    auto info = sessions.find(console);
    if (!info || !info->user || info->user->uid == 0) return std::nullopt;
    return std::move(info->user);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

FileAccess file_access_for(const std::optional<platform::SessionUser>& user, const platform::Environment& process) {
  if (!user) return FileAccess{nullptr, process};
  const FileAccount account = file_account_of(*user);
  auto pool = std::make_unique<runtime::BlockingPool>(kFileAccountThreads, [account] { become_file_account(account); });
  BV_LOG_INFO(kLogTarget, "file operations run as the console user", log::field("user", user->name),
              log::field("uid", user->uid), log::display("home", user->home.string()));
  return FileAccess{std::move(pool), user->environment};
}

}  // namespace brimvale::capture_agent::file_ops
