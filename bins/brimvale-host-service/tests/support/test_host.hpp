#pragma once
// A Host for the service's tests: every folder below one temporary root, the registry in a
// file there, a command runner that only records and a clock that stands still.

#include <filesystem>
#include <memory>

#include "brimvale/platform/host.hpp"

namespace brimvale::host_service::testing {

// Folders::under(root) (program data "programdata", run dir "run", service folder
// "services"), the registry file "registry.json" and the machine id file "machine-id"
// (missing unless the test writes it), all below `root`; `env` as the environment.
inline platform::HostParts test_host_parts(const std::filesystem::path& root, platform::Environment env = {}) {
  platform::HostParts parts;
  parts.environment = std::move(env);
  parts.folders = platform::Folders::under(root);
  parts.registry = platform::Registry(root / "registry.json");
  parts.machine_id_file = root / "machine-id";
  parts.commands = std::make_shared<platform::RecordingCommandRunner>();
  parts.clock = std::make_shared<platform::ManualClock>();
  return parts;
}

}  // namespace brimvale::host_service::testing
