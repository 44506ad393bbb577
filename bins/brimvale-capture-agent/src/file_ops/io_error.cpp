#include "file_ops/io_error.hpp"

#include <cerrno>

#include "brimvale/base/os_error.hpp"

namespace brimvale::capture_agent::file_ops {

int windows_error_from_errno(int errno_value) {
  switch (errno_value) {
    case ENOENT:
      return 2;  // ERROR_FILE_NOT_FOUND
    case ENXIO:
    case ENODEV:
      return 15;  // ERROR_INVALID_DRIVE
    case EACCES:
    case EPERM:
    case EISDIR:
      return 5;  // ERROR_ACCESS_DENIED
    case EEXIST:
      return 183;  // ERROR_ALREADY_EXISTS
    case ENOTDIR:
      return 267;  // ERROR_DIRECTORY
    case EBUSY:
    case ETXTBSY:
      return 32;  // ERROR_SHARING_VIOLATION
    case ENOSPC:
      return 112;  // ERROR_DISK_FULL
    case EXDEV:
      return 17;  // ERROR_NOT_SAME_DEVICE
    case ENOTEMPTY:
      return 145;  // ERROR_DIR_NOT_EMPTY
    case EINVAL:
      return 87;  // ERROR_INVALID_PARAMETER
    default:
      return 31;  // ERROR_GEN_FAILURE
  }
}

proto::FileErrorCode file_error_code_of_windows_error(int windows_code) {
  switch (windows_code) {
    case 2:
    case 3:
    case 15:
    case 53:
    case 67:
      return proto::FileErrorCode::NotFound;
    case 5:
    case 10013:
      return proto::FileErrorCode::PermissionDenied;
    case 80:
    case 183:
      return proto::FileErrorCode::AlreadyExists;
    default:
      return proto::FileErrorCode::Other;
  }
}

proto::FileErrorCode IoError::code() const {
  if (os_code == 0) return own_kind;
  return file_error_code_of_windows_error(windows_error_from_errno(os_code));
}

std::string IoError::text() const { return os_code == 0 ? own_description : os_error_text(os_code); }

proto::file_op_result::Error file_op_error_from_io(const IoError& error, std::string_view path_as_sent) {
  std::string message(path_as_sent);
  message += ": ";
  message += error.text();
  return proto::file_op_result::Error{error.code(), std::move(message)};
}

}  // namespace brimvale::capture_agent::file_ops
