#pragma once
// A snapshot of environment variables. A program takes the process's own once, in `main`,
// when it builds its Host; everything below reads the snapshot, never the process
// environment, and tests build one from a list. A value type: copy it freely; a const one
// may be read from any thread.

#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brimvale::platform {

class Environment {
 public:
  Environment() = default;
  Environment(std::initializer_list<std::pair<const std::string, std::string>> vars) : vars_(vars) {}

  // The process's environment as it is now.
  static Environment of_process();

  // The value of `name` when it is set, even empty.
  std::optional<std::string> raw(std::string_view name) const;
  // The value of `name` when it is set and not empty (how the stand-ins read their settings).
  std::optional<std::string> get(std::string_view name) const;
  void set(std::string name, std::string value) { vars_[std::move(name)] = std::move(value); }
  void unset(std::string_view name);
  // Sets every variable of `over` over this one's.
  void merge(const Environment& over);

  // "NAME=value" entries, in name order, as a child process's environment takes them.
  std::vector<std::string> entries() const;

  bool operator==(const Environment&) const = default;

 private:
  std::map<std::string, std::string, std::less<>> vars_;
};

}  // namespace brimvale::platform
