#include "brimvale/capture/display_mode.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <exception>

#include "brimvale/base/error.hpp"
#include "brimvale/logging/logging.hpp"
#include "brimvale/platform/display_settings.hpp"

namespace brimvale::capture {
namespace {

// The refusal code of a failed change: the settings' own, else a general failure.
int refusal_code(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const platform::DisplayModeRefused& e) {
    return e.code();
  } catch (...) {
    return platform::kDisplayChangeFailed;
  }
}

std::string mode_display_label(const std::optional<std::string>& display) { return display.value_or("<primary>"); }

}  // namespace

std::pair<std::uint32_t, std::uint32_t> DisplayModeControl::current_locked(const std::optional<std::string>& display) {
  try {
    const auto mode = settings_.current_mode(display);
    return {mode.width, mode.height};
  } catch (const std::exception&) {
    throw Error("EnumDisplaySettingsExW failed", std::current_exception());
  }
}

std::pair<std::uint32_t, std::uint32_t> DisplayModeControl::restore_locked(const std::optional<std::string>& display) {
  try {
    settings_.restore_mode(display);
  } catch (const std::exception&) {
    const auto failure = std::current_exception();
    throw Error(fmt::format("ChangeDisplaySettingsExW(restore) returned DISP_CHANGE({})", refusal_code(failure)),
                failure);
  }
  std::erase(changed_, display);
  return current_locked(display);
}

std::pair<std::uint32_t, std::uint32_t> DisplayModeControl::set_display_resolution(
    const std::optional<std::string>& display, std::uint32_t width, std::uint32_t height) {
  std::lock_guard lock(mutex_);
  if (width == 0 && height == 0) return restore_locked(display);
  try {
    settings_.current_mode(display);
  } catch (const std::exception&) {
    throw Error("EnumDisplaySettingsExW(ENUM_CURRENT_SETTINGS) failed", std::current_exception());
  }
  try {
    settings_.change_mode(display, width, height);
  } catch (const std::exception&) {
    const auto failure = std::current_exception();
    throw Error(fmt::format("ChangeDisplaySettingsExW({}x{}) returned DISP_CHANGE({})", width, height,
                            refusal_code(failure)),
                failure);
  }
  if (std::find(changed_.begin(), changed_.end(), display) == changed_.end()) changed_.push_back(display);
  BV_LOG_DEBUG(kDisplayModeLogTarget, "display mode changed", log::display("display", mode_display_label(display)),
               log::field("width", width), log::field("height", height));
  return current_locked(display);
}

std::pair<std::uint32_t, std::uint32_t> DisplayModeControl::current_display_mode(
    const std::optional<std::string>& display) {
  std::lock_guard lock(mutex_);
  return current_locked(display);
}

void DisplayModeControl::restore_all() {
  std::lock_guard lock(mutex_);
  std::exception_ptr first;
  for (const auto& display : std::vector<std::optional<std::string>>(changed_)) {
    try {
      restore_locked(display);
    } catch (const std::exception&) {
      if (!first) first = std::current_exception();
    }
  }
  if (first) std::rethrow_exception(first);
}

std::vector<std::optional<std::string>> DisplayModeControl::changed() const {
  std::lock_guard lock(mutex_);
  return changed_;
}

}  // namespace brimvale::capture
