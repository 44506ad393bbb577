#include "mode.hpp"

#include <string>

#include "brimvale/base/file_io.hpp"
#include "brimvale/base/json.hpp"
#include "brimvale/conductor_client/unicode_space.hpp"
#include "brimvale/logging/logging.hpp"
#include "state.hpp"

namespace brimvale::updater {
namespace {

struct ModeFile {
  std::optional<std::string> update_mode;
};

std::optional<UpdateMode> mode_from_override(const platform::Folders& folders) {
  try {
    const UpdaterState state = load_state(folders);
    if (state.update_mode_override) return parse_update_mode(*state.update_mode_override);
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

std::optional<UpdateMode> mode_from_mode_file(const platform::Folders& folders);

}  // namespace
}  // namespace brimvale::updater

namespace brimvale::json {
template <>
struct Record<updater::ModeFile> {
  static constexpr std::string_view name = "ModeFile";
  static constexpr auto fields = std::tuple{field("update_mode", &updater::ModeFile::update_mode).defaulted()};
};
}  // namespace brimvale::json

namespace brimvale::updater {
namespace {

std::optional<UpdateMode> mode_from_mode_file(const platform::Folders& folders) {
  try {
    // No byte-order mark is skipped here: a file that starts with one gives no answer.
    const auto file = json::from_json<ModeFile>(read_file(updater_dir(folders) / kModeFileName));
    if (file.update_mode) return parse_update_mode(*file.update_mode);
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

UpdateMode mode_from_registry(const platform::Registry& registry) {
  try {
    const auto value = registry.get_value(kInstallKey, kOrganizationIdValue);
    const std::string* text = value ? value->text() : nullptr;
    if (text != nullptr && !conductor_client::is_blank(*text)) return UpdateMode::Auto;
  } catch (const std::exception&) {
  }
  return UpdateMode::Manual;
}

}  // namespace

std::string_view update_mode_name(UpdateMode mode) {
  switch (mode) {
    case UpdateMode::Auto: return "Auto";
    case UpdateMode::Manual: return "Manual";
    case UpdateMode::Disabled: return "Disabled";
  }
  return "Manual";
}

std::string_view update_mode_text(UpdateMode mode) {
  switch (mode) {
    case UpdateMode::Auto: return "auto";
    case UpdateMode::Manual: return "manual";
    case UpdateMode::Disabled: return "disabled";
  }
  return "manual";
}

std::optional<UpdateMode> parse_update_mode(std::string_view text) {
  for (const UpdateMode mode : {UpdateMode::Auto, UpdateMode::Manual, UpdateMode::Disabled}) {
    if (text == update_mode_text(mode)) return mode;
  }
  return std::nullopt;
}

UpdateMode resolve_update_mode(const platform::Folders& folders, const platform::Registry& registry) {
  if (const auto mode = mode_from_override(folders)) {
    BV_LOG_DEBUG(kModeLogTarget, "resolved update_mode from state.json override",
                 log::display("m", update_mode_name(*mode)));
    return *mode;
  }
  if (const auto mode = mode_from_mode_file(folders)) {
    BV_LOG_DEBUG(kModeLogTarget, "resolved update_mode from conductor-supplied mode.json",
                 log::display("m", update_mode_name(*mode)));
    return *mode;
  }
  const UpdateMode mode = mode_from_registry(registry);
  BV_LOG_DEBUG(kModeLogTarget, "resolved update_mode via registry heuristic",
               log::display("mode", update_mode_name(mode)));
  return mode;
}

}  // namespace brimvale::updater
