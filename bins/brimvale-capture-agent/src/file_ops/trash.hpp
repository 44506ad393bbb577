#pragma once
// The user's trash (the freedesktop.org trash in $XDG_DATA_HOME/Trash, else
// $HOME/.local/share/Trash): deletion moves an item there with its ".trashinfo" record and
// never deletes anything for good. Blocking; any thread.

#include <filesystem>
#include <optional>
#include <string>

#include "brimvale/platform/environment.hpp"

namespace brimvale::capture_agent::file_ops {

// The trash folder of the environment's user, or none when neither variable is set.
std::optional<std::filesystem::path> user_trash_dir(const platform::Environment& environment);

// Moves the item at the canonical path `item` (not following a link at it) into the trash:
// "files/<name>" under a free name, with "info/<name>.trashinfo" holding its original path
// and the deletion time. Returns a description of the failure, or none on success. An item
// on another file system than the trash fails (EXDEV): it is never copied and deleted.
std::optional<std::string> move_to_trash(const std::filesystem::path& item, const platform::Environment& environment);

}  // namespace brimvale::capture_agent::file_ops
