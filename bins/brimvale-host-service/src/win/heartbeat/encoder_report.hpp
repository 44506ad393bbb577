#pragma once
// The encoder diagnostics report as the service sends it: a member of the heartbeat body until
// the conductor has it, and "encoder-diagnostics.json" in the diagnostics bundle.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brimvale/base/json/content.hpp"

namespace brimvale::platform {
class Host;
class Registry;
struct ProcessAnswer;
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

// The service's own program, started with this first argument (never a command of its command
// line), is the report's helper: it makes the report as collect_host_encoder_diagnostics does
// and exits, so that what the probe loads (FFmpeg and the libraries beneath it, which the
// loader keeps after the module is let go) never enters the service.
inline constexpr std::string_view kEncoderReportHelperArg = "--encoder-report-helper";

// The helper's side: the report of `host` on `out` (the indented document) and status 0; when
// it cannot be made, the texts of the error, outermost first, as a JSON array of strings on
// `out` and status kEncoderReportHelperFailed.
inline constexpr int kEncoderReportHelperFailed = 1;
int run_encoder_report_helper(const platform::Host& host, std::ostream& out);

// How long the helper may take, and how much it may say.
struct EncoderReportHelperBounds {
  std::chrono::milliseconds time{30'000};
  std::size_t output = 1 << 20;
};

// The service's side: runs `program` (the service's own) with kEncoderReportHelperArg, the
// environment of `host` and nothing but its standard streams, and returns the report it
// answers. Throws the helper's own error as it made it (the texts of
// collect_host_encoder_diagnostics); Error "start the encoder report helper" (over the
// reason) when it cannot be started; Error "encoder report helper: ..." when it overruns its
// bounds (it is killed and reaped) or its answer is not one (encoder_report_of_answer).
// Blocking: run it on the blocking pool.
EncoderDiagnostics encoder_report_from_helper(const platform::Host& host, const std::filesystem::path& program,
                                              EncoderReportHelperBounds bounds = {});

// What a helper's answer says: the report of one that exited 0 with a well-formed report (read
// strictly: every member present and of its type, needs_attention exactly when driver_hint is
// present); the error of one that exited with kEncoderReportHelperFailed and its texts, thrown
// as ours. Anything else throws Error "encoder report helper: ..." saying what was wrong.
EncoderDiagnostics encoder_report_of_answer(const platform::ProcessAnswer& answer);

// The report as a JSON object, members in declared order ("driver_hint" null when absent).
json::Content encoder_diagnostics_content(const EncoderDiagnostics& report);
// The indented document of the bundle, members in declared order. Cannot fail.
std::string serialize_encoder_diagnostics(const EncoderDiagnostics& report);

}  // namespace brimvale::host_service::heartbeat
