#pragma once
// Whole-file reading. Any thread.

#include <filesystem>
#include <string>

namespace brimvale {

// The bytes of the file at `path`, unchanged. A failure to open or read throws Error
// "read <path>: <system message> (os error <code>)", for example
// "read /etc/brimvale/x.json: No such file or directory (os error 2)".
std::string read_file(const std::filesystem::path& path);

// The rest of the file open on `fd` (read from its position to its end), for a file that was
// opened and checked through that descriptor; `path` names it in the error read_file throws.
std::string read_open_file(int fd, const std::filesystem::path& path);

}  // namespace brimvale
