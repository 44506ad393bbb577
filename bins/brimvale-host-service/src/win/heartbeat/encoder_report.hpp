#pragma once
// The encoder diagnostics report as the service sends it: a member of the heartbeat body until
// the conductor has it, and "encoder-diagnostics.json" in the diagnostics bundle.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "brimvale/base/json/content.hpp"

namespace brimvale::platform {
class Registry;
}

namespace brimvale::host_service::heartbeat {

struct GpuDriverInfo {
  std::string name;            // the adapter's driver description
  std::string driver_version;  // empty when the adapter records none
  std::string driver_date;     // empty when the adapter records none
  bool operator==(const GpuDriverInfo&) const = default;
};

struct EncoderStatus {
  std::string name;
  bool hardware = false;
  bool present_in_build = false;
  bool opened = false;
  std::string detail;
  bool operator==(const EncoderStatus&) const = default;
};

struct EncoderDiagnostics {
  std::string selected;  // the encoder in use; empty when none opened
  bool hardware = false;
  std::vector<GpuDriverInfo> gpus;
  std::vector<EncoderStatus> encoders;  // every candidate, in the order tried
  std::string verdict;
  bool needs_attention = false;  // exactly when driver_hint is present
  std::optional<std::string> driver_hint;
  bool operator==(const EncoderDiagnostics&) const = default;
};

// This host's report: the real encoder probe and the display adapters of `registry` and of the
// kernel under `sysfs_root`, made in the media module (loaded for the call, and let go after
// it). Blocking (it opens test encoders): run it on the blocking pool. Throws Error when the
// module cannot be had or the report cannot be made.
EncoderDiagnostics collect_host_encoder_diagnostics(const platform::Registry& registry,
                                                    const std::filesystem::path& sysfs_root);

// The report as a JSON object, members in declared order ("driver_hint" null when absent).
json::Content encoder_diagnostics_content(const EncoderDiagnostics& report);
// The indented document of the bundle, members in declared order. Cannot fail.
std::string serialize_encoder_diagnostics(const EncoderDiagnostics& report);

}  // namespace brimvale::host_service::heartbeat
