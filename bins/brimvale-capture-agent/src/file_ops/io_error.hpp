#pragma once
// I/O failures of the file operations and the answer they become for the viewer. Pure; any
// thread.

#include <string>
#include <string_view>
#include <system_error>

#include "brimvale/proto/file_op_result.hpp"

namespace brimvale::capture_agent::file_ops {

// One failed I/O step: an operating-system error (its errno), or one the operation made
// itself with its own kind and description.
struct IoError {
  int os_code = 0;  // errno; 0 for an error of the operation's own
  proto::FileErrorCode own_kind = proto::FileErrorCode::Other;
  std::string own_description;

  static IoError os(int errno_value) { return IoError{errno_value, proto::FileErrorCode::Other, {}}; }
  static IoError own(proto::FileErrorCode kind, std::string description) {
    return IoError{0, kind, std::move(description)};
  }
  static IoError from(const std::system_error& e) { return os(e.code().value()); }

  // The answer's code: for an OS error, the class of the Windows system error the errno
  // stands for (windows_error_from_errno), else own_kind.
  proto::FileErrorCode code() const;
  // "<system message> (os error <n>)" for an OS error, else own_description.
  std::string text() const;
};

// The Windows system error code an errno stands for, so that failures are classed as the
// viewer expects of a Windows host: ENOENT 2, ENXIO/ENODEV 15, EACCES/EPERM/EISDIR 5 (Windows
// refuses to open or replace a folder as a file with access denied), EEXIST 183, ENOTDIR 267,
// EBUSY/ETXTBSY 32, ENOSPC 112, EXDEV 17, ENOTEMPTY 145, EINVAL 87, others 31 (general failure).
int windows_error_from_errno(int errno_value);

// The class of a Windows system error code: 2, 3, 15, 53, 67 NotFound; 5, 10013
// PermissionDenied; 80, 183 AlreadyExists; every other code Other.
proto::FileErrorCode file_error_code_of_windows_error(int windows_code);

// The viewer's answer for a failed step: {code(), "<path as sent>: <text()>"}.
proto::file_op_result::Error file_op_error_from_io(const IoError& error, std::string_view path_as_sent);

}  // namespace brimvale::capture_agent::file_ops
