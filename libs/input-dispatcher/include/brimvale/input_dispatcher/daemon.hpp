#pragma once
// The dispatcher daemon: owns one pipe, serves one client of its own account once, reading
// one command per line and answering each carried-out command with "ok\n". Blocking, on the
// calling thread; returns when the client leaves or sends `exit`.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "brimvale/input_dispatcher/desktop.hpp"

namespace brimvale::input_dispatcher {

// The longest line kept; a longer one is dropped up to its line feed, unanswered.
inline constexpr std::size_t kMaxLineBytes = 1024 * 1024;
// The read size of the daemon's loop.
inline constexpr std::size_t kDaemonReadBytes = 1024;

// Splits the client's bytes into lines. Pure; one owner.
class LineFramer {
 public:
  // What next() gives: a whole line (its line feed removed), or word that a line over
  // kMaxLineBytes was dropped.
  struct Item {
    std::string line;
    bool too_long = false;
  };
  void append(std::string_view bytes);
  // The next complete item, none when more bytes are needed.
  std::optional<Item> next();

 private:
  std::string buffer_;
  std::size_t scanned_ = 0;
  bool skipping_ = false;  // inside a line over the limit, dropping to its line feed
};

// Creates `\\.\pipe\<pipe_name>` in `run_dir`, waits for a client of this process's account
// (others are closed at once and the wait goes on), and serves it with `desktop`. Throws
// brimvale::Error "CreateNamedPipeW failed: WIN32_ERROR(<code>)" when the pipe cannot be
// created (13 when another daemon holds the name), "ConnectNamedPipe" (over the reason) when
// the wait fails.
void run_daemon(const std::filesystem::path& run_dir, std::string_view pipe_name, InjectionDesktop& desktop);

}  // namespace brimvale::input_dispatcher
