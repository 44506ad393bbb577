// The service side of the service-control stand-in: the dispatcher a service process runs
// under, and the recording manager for tests of a service main.

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "brimvale/base/unique_fd.hpp"
#include "brimvale/logging/logging.hpp"
#include "service_internal.hpp"

namespace brimvale::platform {
namespace {

constexpr std::string_view kLogTarget = "brimvale_platform::service_manager";

void notify_systemd(const std::optional<std::string>& socket_path, std::string_view message) {
  if (!socket_path) return;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string_view path(*socket_path);
  if (path.size() >= sizeof addr.sun_path) return;
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (addr.sun_path[0] == '@') addr.sun_path[0] = '\0';  // abstract namespace
  const UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return;
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
  (void)::sendto(fd.get(), message.data(), message.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr), len);
}

bool accepts(const ServiceStatus& status, std::uint32_t control) {
  if (status.current_state == kServiceStopped) return false;
  switch (control) {
    case kServiceControlStop: return (status.controls_accepted & kServiceAcceptStop) != 0;
    case kServiceControlShutdown: return (status.controls_accepted & kServiceAcceptShutdown) != 0;
    default: return true;
  }
}

// The dispatcher's side of one service: what the service main registers and reports,
// and a wake for the dispatcher's loop on every change.
class DispatcherControl final : public ServiceControl {
 public:
  DispatcherControl(int wake_fd, std::optional<std::string> notify_socket)
      : wake_fd_(wake_fd), notify_socket_(std::move(notify_socket)) {}

  void register_handler(std::string_view, ControlHandler handler) override {
    {
      std::lock_guard lock(mutex_);
      handler_ = std::make_shared<ControlHandler>(std::move(handler));
    }
    wake();
  }

  void set_status(const ServiceStatus& status) override {
    {
      std::lock_guard lock(mutex_);
      if (!handler_) throw windows_error(kErrorInvalidHandle);
      status_ = status;
      if (status.current_state == kServiceStopped) stopped_ = true;
    }
    BV_LOG_INFO(kLogTarget, "service status reported", log::display("state", service_state_name(status.current_state)),
                log::field("controls_accepted", status.controls_accepted),
                log::field("win32_exit_code", status.win32_exit_code),
                log::field("service_specific_exit_code", status.service_specific_exit_code));
    if (status.current_state == kServiceRunning) notify_systemd(notify_socket_, "READY=1\nSTATUS=running");
    if (status.current_state == kServiceStopped) notify_systemd(notify_socket_, "STOPPING=1\nSTATUS=stopped");
    wake();
  }

  void main_returned() {
    {
      std::lock_guard lock(mutex_);
      returned_ = true;
    }
    wake();
  }

  struct Snapshot {
    std::shared_ptr<ControlHandler> handler;
    ServiceStatus status;
    bool done = false;
  };
  Snapshot snapshot() const {
    std::lock_guard lock(mutex_);
    return {handler_, status_, stopped_ || returned_};
  }
  ServiceStatus status() const {
    std::lock_guard lock(mutex_);
    return status_;
  }

 private:
  void wake() const {
    const std::uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
  }

  const int wake_fd_;
  const std::optional<std::string> notify_socket_;
  mutable std::mutex mutex_;
  std::shared_ptr<ControlHandler> handler_;
  ServiceStatus status_{kServiceWin32OwnProcess, kServiceStartPending, 0, 0, 0, 0, 0};
  bool stopped_ = false;
  bool returned_ = false;
};

}  // namespace

ServiceStatus run_service_dispatcher(std::string_view service_name, const ServiceMain& service_main,
                                     const Environment& env) {
  BV_THREAD_CONTRACT(on_main_thread(), "the service dispatcher runs on the main thread");
  if (!env.get(kInvocationIdEnvVar)) throw windows_error(kErrorFailedServiceControllerConnect);

  // Blocked here, before the service's threads exist, so that every thread inherits the
  // mask and the signals wait in the signalfd. They stay blocked after the return: a late
  // SIGTERM must not kill a process that is already ending in order.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  if (::pthread_sigmask(SIG_BLOCK, &signals, nullptr) != 0) throw errno_error(errno);
  const UniqueFd signal_owner(::signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!signal_owner) throw errno_error(errno);
  const UniqueFd wake_owner(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake_owner) throw errno_error(errno);
  const int signal_fd = signal_owner.get();
  const int wake_fd = wake_owner.get();

  DispatcherControl control(wake_fd, env.get(kNotifySocketEnvVar));
  std::thread service([&] {
    service_main(control, {std::string(service_name)});
    control.main_returned();
  });

  std::deque<std::uint32_t> pending;
  for (;;) {
    std::array<pollfd, 2> fds{{{signal_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}}};
    if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) break;
    signalfd_siginfo info{};
    while (::read(signal_fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
      pending.push_back(info.ssi_signo == SIGINT ? kServiceControlShutdown : kServiceControlStop);
    }
    std::uint64_t count = 0;
    (void)!::read(wake_fd, &count, sizeof count);

    auto snap = control.snapshot();
    if (snap.done) break;
    // A control the service cannot take yet stays queued until it reports that it can.
    while (!pending.empty() && snap.handler && accepts(snap.status, pending.front())) {
      (*snap.handler)(pending.front(), 0, nullptr);
      pending.pop_front();
      snap = control.snapshot();
      if (snap.done) break;
    }
  }
  service.join();
  return control.status();
}

void RecordingServiceControl::register_handler(std::string_view service_name, ControlHandler handler) {
  std::lock_guard lock(mutex_);
  if (refuse_registration_) throw windows_error(*refuse_registration_);
  name_ = std::string(service_name);
  handler_ = std::move(handler);
}

void RecordingServiceControl::set_status(const ServiceStatus& status) {
  std::lock_guard lock(mutex_);
  const auto index = report_attempts_++;
  if (!handler_) throw windows_error(kErrorInvalidHandle);
  if (refuse_report_ && refuse_report_->first == index) throw windows_error(refuse_report_->second);
  reports_.push_back(status);
}

std::uint32_t RecordingServiceControl::send_control(std::uint32_t control, std::uint32_t event_type,
                                                    const void* event_data) {
  ControlHandler handler;
  {
    std::lock_guard lock(mutex_);
    if (!handler_) throw Error("no control handler registered");
    handler = handler_;
  }
  return handler(control, event_type, event_data);
}

std::optional<std::string> RecordingServiceControl::registered_name() const {
  std::lock_guard lock(mutex_);
  return name_;
}

std::vector<ServiceStatus> RecordingServiceControl::reports() const {
  std::lock_guard lock(mutex_);
  return reports_;
}

void RecordingServiceControl::refuse_registration(std::uint32_t code) {
  std::lock_guard lock(mutex_);
  refuse_registration_ = code;
}

void RecordingServiceControl::refuse_report(std::size_t index, std::uint32_t code) {
  std::lock_guard lock(mutex_);
  refuse_report_ = {index, code};
}

}  // namespace brimvale::platform
