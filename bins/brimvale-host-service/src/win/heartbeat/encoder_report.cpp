#include "win/heartbeat/encoder_report.hpp"

#include "brimvale/base/json.hpp"
#include "win/media/media_module.hpp"

namespace brimvale::host_service::heartbeat {

EncoderDiagnostics collect_host_encoder_diagnostics(const platform::Registry& registry,
                                                    const std::filesystem::path& sysfs_root) {
  return media::MediaModule::load().collect_encoder_report(registry, sysfs_root);
}

json::Content encoder_diagnostics_content(const EncoderDiagnostics& report) {
  json::Content::Seq gpus;
  for (const GpuDriverInfo& gpu : report.gpus) {
    gpus.emplace_back(json::Content::Map{{"name", gpu.name},
                                         {"driver_version", gpu.driver_version},
                                         {"driver_date", gpu.driver_date}});
  }
  json::Content::Seq encoders;
  for (const EncoderStatus& encoder : report.encoders) {
    encoders.emplace_back(json::Content::Map{{"name", encoder.name},
                                             {"hardware", encoder.hardware},
                                             {"present_in_build", encoder.present_in_build},
                                             {"opened", encoder.opened},
                                             {"detail", encoder.detail}});
  }
  return json::Content::Map{
      {"selected", report.selected},
      {"hardware", report.hardware},
      {"gpus", std::move(gpus)},
      {"encoders", std::move(encoders)},
      {"verdict", report.verdict},
      {"needs_attention", report.needs_attention},
      {"driver_hint", report.driver_hint ? json::Content(*report.driver_hint) : json::Content()},
  };
}

std::string serialize_encoder_diagnostics(const EncoderDiagnostics& report) {
  std::string out;
  json::Writer writer(out, true);
  writer.content(encoder_diagnostics_content(report));
  return out;
}

}  // namespace brimvale::host_service::heartbeat
