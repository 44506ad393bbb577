#include "win/heartbeat/encoder_report.hpp"

#include <fmt/format.h>

#include <cstring>
#include <exception>
#include <ostream>
#include <utility>

#include "brimvale/base/error.hpp"
#include "brimvale/base/json.hpp"
#include "brimvale/platform/host.hpp"
#include "brimvale/platform/process_launcher.hpp"
#include "win/media/media_module.hpp"

namespace brimvale::json {

// One table for the report's document and for reading a helper's answer back.
template <>
struct Record<host_service::heartbeat::GpuDriverInfo> {
  using T = host_service::heartbeat::GpuDriverInfo;
  static constexpr std::string_view name = "GpuDriverInfo";
  static constexpr auto fields = std::tuple{field("name", &T::name), field("driver_version", &T::driver_version),
                                            field("driver_date", &T::driver_date)};
};

template <>
struct Record<host_service::heartbeat::EncoderStatus> {
  using T = host_service::heartbeat::EncoderStatus;
  static constexpr std::string_view name = "EncoderStatus";
  static constexpr auto fields =
      std::tuple{field("name", &T::name), field("hardware", &T::hardware),
                 field("present_in_build", &T::present_in_build), field("opened", &T::opened),
                 field("detail", &T::detail)};
};

template <>
struct Record<host_service::heartbeat::EncoderDiagnostics> {
  using T = host_service::heartbeat::EncoderDiagnostics;
  static constexpr std::string_view name = "EncoderDiagnostics";
  static constexpr auto fields = std::tuple{
      field("selected", &T::selected),
      field("hardware", &T::hardware),
      field("gpus", &T::gpus),
      field("encoders", &T::encoders),
      field("verdict", &T::verdict),
      field("needs_attention", &T::needs_attention),
      field("driver_hint", &T::driver_hint).must_be_present(),
  };
};

}  // namespace brimvale::json

namespace brimvale::host_service::heartbeat {
namespace {

constexpr std::string_view kHelperContext = "encoder report helper";

EncoderDiagnostics helper_report(const std::string& output) {
  EncoderDiagnostics report;
  try {
    report = json::from_json<EncoderDiagnostics>(output);
  } catch (...) {
    rethrow_with_context(fmt::format("{}: the answer is not a well-formed report", kHelperContext));
  }
  if (report.needs_attention != report.driver_hint.has_value()) {
    throw Error(fmt::format("{}: the answer is not a well-formed report", kHelperContext),
                std::make_exception_ptr(Error("needs_attention disagrees with driver_hint")));
  }
  return report;
}

[[noreturn]] void throw_helper_failure(const std::string& output) {
  std::vector<std::string> texts;
  try {
    texts = json::from_json<std::vector<std::string>>(output);
  } catch (...) {
    rethrow_with_context(fmt::format("{}: it failed, and its answer is not a well-formed error", kHelperContext));
  }
  media::throw_failure(texts);
}

}  // namespace

EncoderDiagnostics collect_host_encoder_diagnostics(const platform::Registry& registry,
                                                    const std::filesystem::path& sysfs_root) {
  return media::MediaModule::load().collect_encoder_report(registry, sysfs_root);
}

int run_encoder_report_helper(const platform::Host& host, std::ostream& out) {
  std::string answer;
  int status = 0;
  try {
    answer = serialize_encoder_diagnostics(collect_host_encoder_diagnostics(host.registry(), host.sysfs_root()));
  } catch (const std::exception& e) {
    answer = json::to_json(error_chain(e));
    status = kEncoderReportHelperFailed;
  }
  out << answer << std::flush;
  return status;
}

EncoderDiagnostics encoder_report_of_answer(const platform::ProcessAnswer& answer) {
  if (!answer.exit_code) {
    throw Error(fmt::format("{}: ended by signal {} ({})", kHelperContext, answer.signal, ::strsignal(answer.signal)));
  }
  if (*answer.exit_code == 0) return helper_report(answer.output);
  if (*answer.exit_code == static_cast<std::uint32_t>(kEncoderReportHelperFailed)) throw_helper_failure(answer.output);
  throw Error(fmt::format("{}: exited with status {}", kHelperContext, *answer.exit_code));
}

EncoderDiagnostics encoder_report_from_helper(const platform::Host& host, const std::filesystem::path& program,
                                              EncoderReportHelperBounds bounds) {
  platform::LaunchRequest request;
  request.program = program;
  request.args = {std::string(kEncoderReportHelperArg)};
  request.environment = host.environment().entries();
  request.pipe_output = true;
  platform::SpawnedProcess helper;
  try {
    helper = host.process_launcher()->launch(request);
  } catch (...) {
    rethrow_with_context("start the encoder report helper");
  }
  platform::ProcessAnswer answer;
  try {
    answer = platform::read_answer(helper, bounds.output, bounds.time);
  } catch (...) {
    rethrow_with_context(std::string(kHelperContext));
  }
  return encoder_report_of_answer(answer);
}

json::Content encoder_diagnostics_content(const EncoderDiagnostics& report) {
  return json::from_json<json::Content>(json::to_json(report));
}

std::string serialize_encoder_diagnostics(const EncoderDiagnostics& report) { return json::to_json_pretty(report); }

}  // namespace brimvale::host_service::heartbeat
