#pragma once
// The update progress program's command line and texts. Parsing runs before any toolkit
// starts, so a rejected command line shows nothing.

#include <optional>
#include <string>
#include <vector>

namespace brimvale::update_progress {

inline constexpr const char* kProgramName = "brimvale-update-progress";
// The X class of every window of the program (WM_CLASS's second text).
inline constexpr const char* kWindowClass = "GfUpdateProgressWnd";
inline constexpr int kWindowWidth = 480;
inline constexpr int kWindowHeight = 170;
// The label inside the progress window, in its client area.
inline constexpr int kLabelLeft = 16;
inline constexpr int kLabelTop = 20;
inline constexpr int kLabelWidth = 448;
inline constexpr int kLabelHeight = 130;
inline constexpr const char* kDefaultTitle = "Brimvale Update";
// The reason shown while the window holds off a shutdown or a log-out.
inline constexpr const char* kShutdownBlockReason = "Brimvale is installing an update - do not restart this computer.";

// Exit codes.
inline constexpr int kExitNo = 0;
inline constexpr int kExitYes = 1;
inline constexpr int kExitUsage = 2;

struct Cli {
  std::string version;
  std::optional<std::string> body;
  std::optional<std::string> title;
  bool prompt_yes_no = false;
};

// The parsed command line, or the exit code when the program ends here: 0 after the help
// (printed), 2 for a rejected command line (its message printed on standard error).
struct ParseOutcome {
  std::optional<Cli> cli;
  int exit_code = 0;
};
// `args` are argv[1..].
ParseOutcome parse_cli(const std::vector<std::string>& args);

std::string title_of(const Cli& cli);
// The progress body or the consent body, as the mode says.
std::string body_of(const Cli& cli);

// Where the window goes on a primary monitor at (x, y) of width x height: centred across,
// a third of the free height down (truncating divisions, as signed integers).
struct Placement {
  int left = 0;
  int top = 0;
};
Placement window_placement(int monitor_x, int monitor_y, int monitor_width, int monitor_height);

}  // namespace brimvale::update_progress
