#include "brimvale/base/thread_check.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace brimvale {

bool on_main_thread() noexcept { return static_cast<pid_t>(::syscall(SYS_gettid)) == ::getpid(); }

namespace detail {

void contract_broken(const char* contract, const char* file, int line) noexcept {
  std::fprintf(stderr, "thread contract broken at %s:%d: %s\n", file, line, contract);
  std::abort();
}

}  // namespace detail
}  // namespace brimvale
