#include "service_main.hpp"

namespace brimvale::updater {

int run_updater_service(const platform::Host& /*host*/) { return 1; }

int run_updater_debug(const platform::Host& /*host*/) { return 1; }

}  // namespace brimvale::updater
