// The progress program: its texts and command line, and the real program on a private Xvfb
// (window placement, class, title, drawing; the consent question answered at the keyboard by
// xdotool; a rejected command line).

#include <gtest/gtest.h>
#include <png.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "brimvale/testing/child_program.hpp"
#include "brimvale/testing/temp_dir.hpp"
#include "brimvale/testing/x_windows.hpp"
#include "brimvale/testing/xvfb.hpp"
#include "cli.hpp"

// X last: its macros clash with names in other headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace brimvale::update_progress {
namespace {

using testing::XClient;
using testing::Xvfb;

std::optional<Cli> parsed(std::vector<std::string> args) { return parse_cli(args).cli; }

TEST(UpdateProgressCli, TextsByModeVersionAndOverrides) {
  const std::string kRest =
      "DO NOT reboot or shut down this computer until the update completes.\n"
      "This window will close automatically when the install finishes.";
  struct Case {
    std::vector<std::string> args;
    std::string title;
    std::string body;
  };
  const std::vector<Case> cases = {
      {{"--version", "0.7.7"}, "Brimvale Update", "Brimvale is installing version 0.7.7.\n" + kRest},
      {{}, "Brimvale Update", "Brimvale is installing an update.\n" + kRest},
      {{"--version", ""}, "Brimvale Update", "Brimvale is installing an update.\n" + kRest},
      {{"--prompt-yes-no", "--version", "0.7.7"}, "Brimvale Update",
       "Brimvale version 0.7.7 is ready to install.\nInstall now?"},
      {{"--prompt-yes-no"}, "Brimvale Update", "A Brimvale update is ready to install.\nInstall now?"},
      {{"--version", "0.7.7", "--body", "Anders", "--title", "Titel"}, "Titel", "Anders"},
      {{"--prompt-yes-no", "--body", "", "--title", ""}, "", ""},
      {{"--version=0.7.7", "--body", "with \"quotes\" and spaces"}, "Brimvale Update", "with \"quotes\" and spaces"},
  };
  for (const auto& c : cases) {
    const auto cli = parsed(c.args);
    ASSERT_TRUE(cli) << c.body;
    EXPECT_EQ(title_of(*cli), c.title);
    EXPECT_EQ(body_of(*cli), c.body);
  }
}

TEST(UpdateProgressCli, RejectedAndHelpCommandLines) {
  struct Case {
    std::vector<std::string> args;
    int exit_code;
  };
  const std::vector<Case> cases = {
      {{"--bogus"}, kExitUsage},
      {{"--version"}, kExitUsage},
      {{"extra"}, kExitUsage},
      {{"--prompt-yes-no=maybe"}, kExitUsage},
      {{"--help"}, 0},
  };
  for (const auto& c : cases) {
    const auto outcome = parse_cli(c.args);
    EXPECT_FALSE(outcome.cli) << c.args[0];
    EXPECT_EQ(outcome.exit_code, c.exit_code) << c.args[0];
  }
}

TEST(UpdateProgressCli, PlacementOnThePrimaryMonitor) {
  struct Case {
    int x, y, width, height, left, top;
  };
  for (const auto& c : std::vector<Case>{{0, 0, 1920, 1080, 720, 303},
                                         {0, 0, 1024, 768, 272, 199},
                                         {1920, 0, 1280, 1024, 1920 + 400, 284},
                                         {0, 0, 400, 100, -40, -23}}) {
    const Placement p = window_placement(c.x, c.y, c.width, c.height);
    EXPECT_EQ(p.left, c.left);
    EXPECT_EQ(p.top, c.top);
  }
}

// ---- the real program ----

class Child {
 public:
  Child(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    if (::posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) {
      throw std::runtime_error("posix_spawn " + args[0]);
    }
  }
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      (void)wait();
    }
  }
  void signal(int sig) const { ::kill(pid_, sig); }
  // The exit code as wait() gives it, or nullopt when the program is still running after
  // `limit` (it is then left to the destructor).
  std::optional<int> wait_for(std::chrono::milliseconds limit) {
    const auto code = testing::wait_for_exit(pid_, limit);
    if (code) pid_ = -1;
    return code;
  }
  // The exit code; -signal when a signal ended it; kStillRunning when it runs past the hang
  // guard (it is then killed by the destructor).
  int wait() {
    const auto code = testing::wait_for_exit(pid_, kHangGuard);
    if (!code) return kStillRunning;
    pid_ = -1;
    return *code;
  }
  static constexpr int kStillRunning = -1000;
  static constexpr std::chrono::seconds kHangGuard{30};

 private:
  pid_t pid_ = -1;
};

std::vector<std::string> program_env(const std::string& display) {
  return {"DISPLAY=" + display, "PATH=/usr/bin:/bin", "HOME=/nonexistent", "NO_AT_BRIDGE=1"};
}

std::vector<std::string> program(std::vector<std::string> args) {
  args.insert(args.begin(), BRIMVALE_UPDATE_PROGRESS);
  return args;
}

// The program's viewable top-level window, waited for (bounded).
Window wait_for_window(XClient& client) {
  const auto deadline = std::chrono::steady_clock::now() + testing::kXWaitLimit;
  while (std::chrono::steady_clock::now() < deadline) {
    for (unsigned long w : testing::windows_of_class(client, kWindowClass)) {
      XWindowAttributes a{};
      if (XGetWindowAttributes(client.get(), w, &a) != 0 && a.map_state == IsViewable) return w;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  throw std::runtime_error("no window of class GfUpdateProgressWnd");
}

std::string window_title(XClient& client, Window w) {
  Atom utf8 = XInternAtom(client.get(), "UTF8_STRING", False);
  Atom net_name = XInternAtom(client.get(), "_NET_WM_NAME", False);
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::string out;
  if (XGetWindowProperty(client.get(), w, net_name, 0, 1024, False, utf8, &type, &format, &count, &after, &data) ==
          Success &&
      data != nullptr) {
    out.assign(reinterpret_cast<char*>(data), count);
    XFree(data);
  }
  return out;
}

struct Shot {
  int width = 0;
  int height = 0;
  std::vector<std::uint32_t> rgb;
  std::uint32_t at(int x, int y) const { return rgb[static_cast<std::size_t>(y * width + x)]; }
};

Shot take_shot(XClient& client, Window w, int width, int height) {
  XImage* image = XGetImage(client.get(), w, 0, 0, static_cast<unsigned>(width), static_cast<unsigned>(height),
                            AllPlanes, ZPixmap);
  if (image == nullptr) throw std::runtime_error("XGetImage");
  Shot shot{width, height, {}};
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) shot.rgb.push_back(static_cast<std::uint32_t>(XGetPixel(image, x, y)) & 0xFFFFFF);
  }
  XDestroyImage(image);
  return shot;
}

void write_png(const Shot& shot, const std::filesystem::path& path) {
  std::filesystem::create_directories(path.parent_path());
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_init_io(png, f);
  png_set_IHDR(png, info, static_cast<png_uint_32>(shot.width), static_cast<png_uint_32>(shot.height), 8,
               PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  std::vector<png_byte> row(static_cast<std::size_t>(shot.width) * 3);
  for (int y = 0; y < shot.height; ++y) {
    for (int x = 0; x < shot.width; ++x) {
      const std::uint32_t p = shot.at(x, y);
      row[static_cast<std::size_t>(x) * 3] = static_cast<png_byte>(p >> 16);
      row[static_cast<std::size_t>(x) * 3 + 1] = static_cast<png_byte>(p >> 8);
      row[static_cast<std::size_t>(x) * 3 + 2] = static_cast<png_byte>(p);
    }
    png_write_row(png, row.data());
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  std::fclose(f);
}

// Dark pixels (text) inside the label's area, and a white field around them.
void expect_white_with_text(const Shot& shot) {
  int dark = 0;
  int white = 0;
  for (int y = kLabelTop; y < kLabelTop + kLabelHeight; ++y) {
    for (int x = kLabelLeft; x < kLabelLeft + kLabelWidth; ++x) {
      const std::uint32_t p = shot.at(x, y);
      if (p == 0xFFFFFF) ++white;
      if ((p & 0xFF) < 0x80 && ((p >> 8) & 0xFF) < 0x80 && (p >> 16) < 0x80) ++dark;
    }
  }
  EXPECT_GT(dark, 200) << "no text drawn";
  EXPECT_GT(white, kLabelWidth * kLabelHeight / 2) << "not a white window";
  EXPECT_EQ(shot.at(kWindowWidth / 2, kWindowHeight - 5), 0xFFFFFFu);
}

struct PlacementCase {
  int width;
  int height;
  int left;
  int top;
};

TEST(UpdateProgressProgram, ProgressWindowPlacedTitledDrawnAndEndedBySigterm) {
  for (const auto& c : std::vector<PlacementCase>{{1920, 1080, 720, 303}, {1024, 768, 272, 199}}) {
    Xvfb xvfb(c.width, c.height);
    XClient client(xvfb.name());
    Child child(program({"--version", "0.7.7"}), program_env(xvfb.name()));
    const Window w = wait_for_window(client);
    const auto area = testing::root_area(client, w);
    EXPECT_EQ(area.left, c.left);
    EXPECT_EQ(area.top, c.top);
    EXPECT_EQ(area.right - area.left, kWindowWidth);
    EXPECT_EQ(area.bottom - area.top, kWindowHeight);
    EXPECT_EQ(window_title(client, w), "Brimvale Update");
    // The window draws after it is mapped: wait (bounded) until its white field shows.
    Shot shot;
    const auto deadline = std::chrono::steady_clock::now() + testing::kXWaitLimit;
    for (;;) {
      shot = take_shot(client, w, kWindowWidth, kWindowHeight);
      if (shot.at(kWindowWidth / 2, kWindowHeight - 5) == 0xFFFFFF || std::chrono::steady_clock::now() > deadline) {
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    write_png(shot, std::filesystem::path(BRIMVALE_UPDATE_PROGRESS).parent_path().parent_path() / "test-artifacts" /
                        ("update-progress-" + std::to_string(c.width) + "x" + std::to_string(c.height) + ".png"));
    expect_white_with_text(shot);
    child.signal(SIGTERM);
    EXPECT_EQ(child.wait(), 0);
  }
}

TEST(UpdateProgressProgram, ConsentAnsweredAtTheKeyboard) {
  struct Case {
    const char* key;
    int exit_code;
  };
  for (const auto& c : std::vector<Case>{{"Return", kExitYes}, {"Escape", kExitNo}}) {
    Xvfb xvfb(1920, 1080);
    XClient client(xvfb.name());
    Child child(program({"--prompt-yes-no", "--version", "0.7.7"}), program_env(xvfb.name()));
    wait_for_window(client);
    // Focus first, then the key into the focus: a key sent to the found window itself is a
    // synthetic event, and its release goes to a window the press has already destroyed
    // (xdotool then fails with BadWindow).
    EXPECT_EQ(testing::press_key_in_window(xvfb.name(), kWindowClass, c.key), 0) << "xdotool " << c.key;
    EXPECT_EQ(child.wait(), c.exit_code) << c.key;
  }
}

// How long a window may take to go once it is told to (or its display went): a window that
// stays is caught, while a machine busy with a parallel test run still passes.
constexpr std::chrono::milliseconds kPromptEndLimit{15'000};

// Only the user's Yes installs: a display that goes away under the question, or the updater
// ending the window, is a No, and comes promptly. Each mode ends on SIGTERM.
TEST(UpdateProgressProgram, EveryEndButTheUsersYesIsNo) {
  enum class End { DisplayLost, Sigterm };
  struct Case {
    std::vector<std::string> args;
    End end;
    const char* name;
  };
  const std::vector<Case> cases = {
      {{"--prompt-yes-no", "--version", "0.7.7"}, End::DisplayLost, "consent, display lost"},
      {{"--prompt-yes-no", "--version", "0.7.7"}, End::Sigterm, "consent, SIGTERM"},
      {{"--version", "0.7.7"}, End::DisplayLost, "progress, display lost"},
      {{"--version", "0.7.7"}, End::Sigterm, "progress, SIGTERM"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Xvfb xvfb(1024, 768);
    Child child(program(c.args), program_env(xvfb.name()));
    {
      XClient client(xvfb.name());
      wait_for_window(client);
    }
    if (c.end == End::DisplayLost) {
      xvfb.stop_and_hold_name();
    } else {
      child.signal(SIGTERM);
    }
    EXPECT_EQ(child.wait_for(kPromptEndLimit), std::optional<int>(kExitNo));
  }
}

TEST(UpdateProgressProgram, RejectedCommandLineShowsNothing) {
  Xvfb xvfb(1024, 768);
  XClient client(xvfb.name());
  Child child(program({"--bogus"}), program_env(xvfb.name()));
  EXPECT_EQ(child.wait(), kExitUsage);
  EXPECT_TRUE(testing::windows_of_class(client, kWindowClass).empty());
}

TEST(UpdateProgressProgram, NoDisplayIsNoWindowAndNo) {
  for (const auto& args : std::vector<std::vector<std::string>>{{"--prompt-yes-no"}, {"--version", "0.7.7"}}) {
    Child child(program(args), {"PATH=/usr/bin:/bin", "HOME=/nonexistent"});
    EXPECT_EQ(child.wait(), kExitNo);
  }
}

}  // namespace
}  // namespace brimvale::update_progress
