#pragma once
// The desk app's icon in the notification area, through libayatana-appindicator3 (a
// StatusNotifierItem on the session bus). Ayatana shows icons by file name only, so every
// image is written as a PNG into a private folder of ours; its title stands for the tooltip
// (the protocol has no tooltip text of its own that hosts agree on).
//
// Hosts open the item's menu on a primary click, so the click handler (`toggle`) runs on the
// secondary activation (a middle click on most hosts).
//
// Thread: everything here, construction and destruction included, runs on the GTK main
// thread; the handlers are called on it too.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace brimvale::desk::shell {

// Straight (not premultiplied) RGBA, 4 bytes a pixel, rows without padding.
struct RgbaImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;
};

// The paired tint of an icon: every complete 4-byte pixel gets red >> 2, green + 80 (255
// from 176 up), blue >> 1, alpha unchanged; a trailing partial pixel is copied unchanged.
// White becomes (63, 255, 127, 255), black (0, 80, 0, 255).
RgbaImage tint_connected(const RgbaImage& icon);

inline constexpr const char* kTrayId = "brimvale-desk-tray";

// Ayatana now and then never registers an item with the panel (it makes its proxy of the
// panel's watcher without a bus connection) and does not try again until the panel restarts.
// So an item that a panel present on the bus has not taken within this wait is made again,
// at most kTrayRemakes times in the tray's life; each time is logged.
inline constexpr std::chrono::seconds kTrayRegistrationWait{4};
inline constexpr int kTrayRemakes = 3;

struct TrayHandlers {
  std::function<void()> show;    // menu item "show"
  std::function<void()> hide;    // menu item "hide"
  std::function<void()> quit;    // menu item "quit"
  std::function<void()> toggle;  // the click handler (secondary activation)
};

class Tray {
 public:
  // Registers the item with the id `id`, the icon, the tooltip as its title and the menu
  // "Show", "Hide", "Quit Brimvale Host" (ids "show", "hide", "quit"). `private_dir` is
  // created with its missing parents (itself mode 0700; an existing one must be ours and is
  // narrowed to 0700) and holds the icon files. Throws brimvale::Error when the icon
  // is not a whole RGBA image or the folder or the icon file cannot be made. An item that a
  // panel on the bus does not take within kTrayRegistrationWait is made again (logged), at
  // most kTrayRemakes times.
  static std::unique_ptr<Tray> create(std::string id, const RgbaImage& icon, std::string tooltip,
                                      TrayHandlers handlers, std::filesystem::path private_dir);

  // Shows another image. A failure is logged and leaves the item's last icon.
  void set_icon(const RgbaImage& icon);
  void set_tooltip(std::string_view tooltip);

  // Removes the item from the bus and its icon files from the private folder.
  ~Tray();

  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  struct Impl;

 private:
  explicit Tray(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace brimvale::desk::shell
