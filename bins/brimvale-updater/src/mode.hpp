#pragma once
// Whether the updater may install on its own, must ask first, or must not install: from the
// local override in state.json, else the conductor's mode that the host service mirrors into
// mode.json, else how the machine was installed.

#include <optional>
#include <string_view>

#include "brimvale/platform/folders.hpp"
#include "brimvale/platform/registry.hpp"

namespace brimvale::updater {

inline constexpr std::string_view kModeLogTarget = "brimvale_updater::mode";
inline constexpr std::string_view kInstallKey = "HKLM\\Software\\Brimvale\\Install";
inline constexpr std::string_view kOrganizationIdValue = "OrganizationId";
inline constexpr std::string_view kModeFileName = "mode.json";

enum class UpdateMode { Auto, Manual, Disabled };

// "auto", "manual", "disabled".
std::string_view update_mode_text(UpdateMode mode);
// "Auto", "Manual", "Disabled": how log lines name a mode.
std::string_view update_mode_name(UpdateMode mode);
// The mode of exactly one of the three texts (byte for byte), else nullopt.
std::optional<UpdateMode> parse_update_mode(std::string_view text);

// Never fails: a source that cannot be read or holds no valid mode counts as no answer. Reads
// every source it needs afresh on each call.
UpdateMode resolve_update_mode(const platform::Folders& folders, const platform::Registry& registry);

}  // namespace brimvale::updater
