// brimvale-desk without its window yet: the service link loop and the status reflector, with a
// shell that logs what it would show.

#include <memory>
#include <string>
#include <string_view>

#include "brimvale/logging/logging.hpp"
#include "brimvale/platform/host.hpp"
#include "brimvale/runtime/runtime.hpp"
#include "brimvale/runtime/spawn.hpp"
#include "service_code/status_reflector.hpp"
#include "service_link/link_loop.hpp"

namespace {

constexpr std::string_view kDeskMainLogTarget = "brimvale_desk";

class LoggingShell final : public brimvale::desk::DeskShell {
 public:
  void emit(std::string_view event, const std::string& payload) override {
    BV_LOG_DEBUG(kDeskMainLogTarget, "frontend event", brimvale::log::display("event", event),
                 brimvale::log::display("payload", payload));
  }
  void update_connected_indicator(const brimvale::desk::SessionSnapshot& snapshot) override {
    BV_LOG_DEBUG(kDeskMainLogTarget, "session snapshot",
                 brimvale::log::display("status", static_cast<int>(snapshot.status)));
  }
};

}  // namespace

int main() {
  namespace desk = brimvale::desk;
  const auto host = brimvale::platform::Host::from_environment();
  brimvale::log::init_console_logging();
  desk::DeskApp app{desk::UiPipeAddress::of_process(host->pipes()), std::make_shared<LoggingShell>()};
  brimvale::runtime::Runtime rt(1);
  auto link = brimvale::runtime::spawn(rt.executor(), desk::service_link_loop(app));
  rt.block_on(desk::status_reflector(app));
  return 0;
}
