#pragma once
// Sets (or, with nullopt, unsets) an environment variable for one scope and restores the
// old value afterwards. Not thread-safe: use only while no other thread reads the environment.
// Only for the logging layer's own variables (its filter, NO_COLOR), and for tests that prove
// a variable of the process is NOT read (a DISPLAY naming a live server that nothing may
// open): the platform stand-ins are steered through the Host a test builds, never through the
// process environment.

#include <stdlib.h>

#include <optional>
#include <string>

namespace brimvale::testing {

class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    set(value);
  }
  ~ScopedEnv() { set(old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  void set(const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name_, value->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace brimvale::testing
