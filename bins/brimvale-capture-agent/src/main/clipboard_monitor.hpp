#pragma once
// The clipboard monitor: the body of the thread "brimvale-capture-agent-clipboard". It
// records what the host clipboard holds at start without reporting it, then every poll
// interval reads the file list, the image and the text and reports each one that differs
// from its echo guard in AgentCells (what was last seen, or last set by the viewer through
// the setters), recording it there. It ends when shutdown_flag is found raised before or
// after a pause, or when the event queue is closed; its last line is "clipboard monitor
// exiting".

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "brimvale/platform/clipboard.hpp"
#include "main/shared_state.hpp"

namespace brimvale::capture_agent {

inline constexpr std::chrono::milliseconds kClipboardPollInterval{500};
// A PNG of at most this many bytes is forwarded.
inline constexpr std::size_t kClipboardImageMaxPngBytes = 16'777'216;
// A text of at most this many UTF-8 bytes is considered (decimal, not 2^20).
inline constexpr std::size_t kClipboardTextMaxBytes = 1'000'000;

// The agent's clipboard, which the monitor polls and the setters set. Its reads take in the
// owner changes already received instead of asking the X server each time, so a pass over an
// unchanged clipboard wakes nothing but the monitor; a change still in flight is seen at the
// next pass, and the setters' own sets count at once.
std::shared_ptr<platform::Clipboard> make_agent_clipboard(std::optional<std::string> display);

class ClipboardMonitor {
 public:
  // `clipboard` outlives the monitor. Runs on one thread (its own).
  ClipboardMonitor(platform::Clipboard& clipboard, EventSender events, std::shared_ptr<AgentCells> cells);

  // Records the clipboard's present content in the guards without reporting it.
  void seed();
  // One pass: file list, image, text. False when an event could not be queued (the queue is
  // closed): the monitor must stop.
  bool pass();
  // The whole thread body: seed, then pause with `sleep` and pass until stopped.
  void run(const std::function<void(std::chrono::milliseconds)>& sleep);

 private:
  bool check_file_list();
  bool check_image();
  bool check_text();

  platform::Clipboard& clipboard_;
  EventSender events_;
  std::shared_ptr<AgentCells> cells_;
};

}  // namespace brimvale::capture_agent
