#pragma once
// A private Xvfb for one test: a free display number chosen by the server (-displayfd), its
// log in a temporary folder, stopped (and its process reaped) when the object goes; it also
// dies with the test process. XClient is a test's own connection to draw known patterns
// and to change the screen layout.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "brimvale/testing/temp_dir.hpp"

using Display = struct _XDisplay;

namespace brimvale::testing {

// Servers pick the lowest free display number. A number freed by stop_and_hold_name would be
// taken by a server another test starts before the name is held, so starting a server
// (-displayfd) and stopping-and-holding one take turns, across the processes of a parallel test
// run: hold one of these while doing either.
class XvfbTurn {
 public:
  XvfbTurn();
  ~XvfbTurn();
  XvfbTurn(const XvfbTurn&) = delete;
  XvfbTurn& operator=(const XvfbTurn&) = delete;

 private:
  int fd_;
};

class Xvfb {
 public:
  // A width x height x 24 screen. `extra` are further server arguments ("-extension",
  // "MIT-SHM"). `as_other_account`: the server runs as another local account (root's tests
  // only; see other_account.hpp). Throws std::runtime_error when the server does not start.
  explicit Xvfb(int width = 800, int height = 600, std::vector<std::string> extra = {}, bool as_other_account = false);
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  // The display name, as DISPLAY holds it (":N").
  const std::string& name() const { return name_; }

  // Ends the server (and so every connection to it) and waits until it is gone.
  void stop();

  // The server's process, for a test that stops it for a while (SIGSTOP, then SIGCONT).
  pid_t pid() const { return pid_; }

  // Stops the server and keeps its display name from being served again while the object
  // lives (another test's server would otherwise take the freed number): the name's sockets
  // are bound but not listening, so a client is refused at once.
  void stop_and_hold_name();

 private:
  void release_name();

  std::vector<int> held_;
  std::string socket_path_;
  TempDir dir_;
  pid_t pid_ = -1;
  std::string name_;
};

// An Xorg server with the dummy video driver, which unlike Xvfb has several RandR outputs
// (DUMMY0 … DUMMY15, only DUMMY0 connected at start): the X server of the tests that need more
// than one monitor. Same lifetime rules as Xvfb. Xorg starts only for root here.
class XorgDummy {
 public:
  // Whether this machine can run one (root, Xorg and the dummy driver installed).
  static bool available();
  // Throws std::runtime_error when the server does not start.
  XorgDummy();
  ~XorgDummy();
  XorgDummy(const XorgDummy&) = delete;
  XorgDummy& operator=(const XorgDummy&) = delete;
  const std::string& name() const { return name_; }

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  std::string name_;
};

// A test's own client connection. Throws std::runtime_error when the display cannot be opened.
class XClient {
 public:
  explicit XClient(const std::string& name);
  ~XClient();
  XClient(const XClient&) = delete;
  XClient& operator=(const XClient&) = delete;

  Display* get() const { return display_; }
  // The root window of the default screen.
  unsigned long root() const;

  // Fills a rectangle of the root with 0xRRGGBB and waits until the server has done it.
  void fill(int x, int y, unsigned width, unsigned height, std::uint32_t rgb);
  // Sets the screen to width x height through RandR: a mode of that size on the one output,
  // then the screen size.
  void resize(unsigned width, unsigned height);
  // Shows the one output in a mode of width x height at (x, y) of the screen, which keeps
  // its size.
  void place_output(unsigned width, unsigned height, int x, int y);
  // Shows output `output` (its RandR name) in a mode of width x height at (x, y), on a CRTC of
  // its own, growing the screen to hold it; an output that shows nothing connects so (the
  // dummy driver's outputs do). Throws std::runtime_error when the server refuses.
  void show_output(const std::string& output, unsigned width, unsigned height, int x, int y);
  // Offers a mode of width x height on output `output` without showing it.
  void add_output_mode(const std::string& output, unsigned width, unsigned height);
  // Turns output `output` off: it stays connected and shows nothing, like a monitor unplugged
  // from a desktop that keeps its place.
  void turn_off_output(const std::string& output);
  // Adds a RandR monitor made of no output: a named part of the screen.
  void add_monitor(const std::string& name, int x, int y, int width, int height);
  // Moves the pointer to (x, y) of the root window and waits until the server has done it.
  void warp_pointer(int x, int y);
  // Where the pointer is on the root window.
  std::pair<int, int> pointer() const;

 private:
  Display* display_;
};

// The blue, green, red bytes of a BGRA picture's pixel as 0xRRGGBB (`frame` has data and
// stride).
template <class Frame>
std::uint32_t rgb_at(const Frame& frame, std::uint32_t x, std::uint32_t y) {
  const auto* px = frame.data.data() + y * frame.stride + std::uint64_t{x} * 4;
  return (std::uint32_t{px[2]} << 16) | (std::uint32_t{px[1]} << 8) | px[0];
}

}  // namespace brimvale::testing
