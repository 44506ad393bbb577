#include "brimvale/input_dispatcher/desktop.hpp"

namespace brimvale::input_dispatcher {
namespace {

// Nothing to inject into: every call fails at once, and nothing it was handed outlives the call,
// so what the viewer typed or clicked is neither injected nor kept.
class AbsentDesktop final : public InjectionDesktop {
 public:
  SendResult send(std::span<const InputRecord>) override { return SendResult{0, kNoDesktopError}; }
  bool set_cursor_pos(std::int32_t, std::int32_t) override { return false; }
  std::optional<std::string> foreground_class() override { return std::nullopt; }
  std::optional<VkScan> vk_key_scan(char32_t) override { return std::nullopt; }
  std::optional<ScreenRect> monitor_rect(const std::optional<std::string>&) override { return std::nullopt; }
};

}  // namespace

std::unique_ptr<InjectionDesktop> make_absent_desktop() { return std::make_unique<AbsentDesktop>(); }

}  // namespace brimvale::input_dispatcher
