#include "file_ops/io_error.hpp"

#include <cerrno>

#include "brimvale/base/os_error.hpp"

namespace brimvale::capture_agent::file_ops {

proto::FileErrorCode IoError::code() const {
  if (os_code == 0) return own_kind;
  switch (os_code) {
    case ENOENT:
    case ENXIO:
    case ENODEV:
      return proto::FileErrorCode::NotFound;
    case EACCES:
    case EPERM:
      return proto::FileErrorCode::PermissionDenied;
    case EEXIST:
      return proto::FileErrorCode::AlreadyExists;
    default:
      return proto::FileErrorCode::Other;
  }
}

std::string IoError::text() const { return os_code == 0 ? own_description : os_error_text(os_code); }

proto::file_op_result::Error file_op_error_from_io(const IoError& error, std::string_view path_as_sent) {
  std::string message(path_as_sent);
  message += ": ";
  message += error.text();
  return proto::file_op_result::Error{error.code(), std::move(message)};
}

}  // namespace brimvale::capture_agent::file_ops
