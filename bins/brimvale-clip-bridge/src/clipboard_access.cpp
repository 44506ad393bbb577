#include "clipboard_access.hpp"

#include <utility>

#include "brimvale/clipboard_files/clipboard_files.hpp"
#include "brimvale/platform/clipboard.hpp"

namespace brimvale::clip_bridge {
namespace {

class X11ClipboardAccess final : public ClipboardAccess {
 public:
  explicit X11ClipboardAccess(std::optional<std::string> display) : clipboard_(std::move(display)) {}
  std::uint64_t sequence() override { return clipboard_.change_count(); }
  std::vector<std::string> read_paths() override { return clipboard_files::read_clipboard_file_paths(clipboard_); }
  void set_paths(const std::vector<std::string>& paths) override {
    clipboard_files::set_clipboard_file_paths(clipboard_, paths);
  }

 private:
  platform::Clipboard clipboard_;
};

}  // namespace

std::shared_ptr<ClipboardAccess> x11_clipboard_access(std::optional<std::string> display) {
  return std::make_shared<X11ClipboardAccess>(std::move(display));
}

}  // namespace brimvale::clip_bridge
