#include "brimvale/platform/failure.hpp"

#include <cerrno>

namespace brimvale::platform {

std::string_view failure_name(Failure failure) noexcept {
  switch (failure) {
    case Failure::Busy: return "busy";
    case Failure::Absent: return "absent";
    case Failure::Refused: return "refused";
    case Failure::Gone: return "gone";
    case Failure::Other: break;
  }
  return "other";
}

Failure failure_of_errno(int error_number) noexcept {
  switch (error_number) {
    case EAGAIN:
    case EINTR:
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return Failure::Busy;
    case ENOENT:
    case ENOTDIR:
    case ECONNREFUSED:
      return Failure::Absent;
    case EACCES:
    case EPERM:
    case EROFS:
      return Failure::Refused;
    case ECONNABORTED:
    case ECONNRESET:
    case EPIPE:
    case ENOTCONN:
    case EPROTO:
      return Failure::Gone;
    default:
      return Failure::Other;
  }
}

}  // namespace brimvale::platform
