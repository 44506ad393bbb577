// The errors of the service-control stand-in: the Windows codes it speaks and their texts.

#include <fmt/format.h>

#include <cerrno>
#include <system_error>

#include "service_internal.hpp"

namespace brimvale::platform {
namespace {

std::string errno_message(int error_number) { return std::generic_category().message(error_number); }

}  // namespace

using service_detail::kErrorInvalidName;

OsError::OsError(std::uint32_t code, std::string_view system_message)
    : Error(fmt::format("{} (os error {})", system_message, code)), code_(code) {}

WinApiError::WinApiError(const OsError& cause)
    : Error(std::string(kWinApiErrorText), std::make_exception_ptr(cause)), code_(cause.code()) {}

WinApiError::WinApiError(std::exception_ptr cause)
    : Error(std::string(kWinApiErrorText), std::move(cause)), code_(0) {}

std::string_view windows_error_message(std::uint32_t code) {
  switch (code) {
    case kErrorAccessDenied: return "Access is denied.";
    case kErrorInvalidHandle: return "The handle is invalid.";
    case kErrorCallNotImplemented: return "This function is not supported on this system.";
    case kErrorInvalidName: return "The filename, directory name, or volume label syntax is incorrect.";
    case kErrorServiceAlreadyRunning: return "An instance of the service is already running.";
    case kErrorServiceDoesNotExist: return "The specified service does not exist as an installed service.";
    case kErrorServiceNotActive: return "The service has not been started.";
    case kErrorFailedServiceControllerConnect:
      return "The service process could not connect to the service controller.";
    case kErrorServiceSpecificError: return "The service has returned a service-specific error code.";
    case kErrorServiceExists: return "The specified service already exists.";
    default: return {};
  }
}

WinApiError windows_error(std::uint32_t code) { return WinApiError(OsError(code, windows_error_message(code))); }

WinApiError errno_error(int error_number) {
  if (error_number == EACCES || error_number == EPERM || error_number == EROFS) {
    return windows_error(kErrorAccessDenied);
  }
  return WinApiError(OsError(static_cast<std::uint32_t>(error_number), errno_message(error_number)));
}

std::string service_state_name(std::uint32_t state) {
  switch (state) {
    case kServiceStopped: return "Stopped";
    case kServiceStartPending: return "StartPending";
    case kServiceStopPending: return "StopPending";
    case kServiceRunning: return "Running";
    default: return std::to_string(state);
  }
}

}  // namespace brimvale::platform
