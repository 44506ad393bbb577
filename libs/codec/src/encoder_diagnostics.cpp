#include "brimvale/codec/encoder_diagnostics.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <utility>

#include "brimvale/logging/logging.hpp"
#include "brimvale/platform/display_adapters.hpp"
#include "brimvale/platform/registry.hpp"

namespace brimvale::codec {
namespace {

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return out;
}

bool four_digit_name(std::string_view name) {
  return name.size() == 4 && std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string text_or_empty(const platform::RegKey& key, std::string_view name) {
  const platform::RegValue* value = key.value(name);
  if (value == nullptr) return {};
  const std::string* text = value->text();
  return text ? *text : std::string();
}

}  // namespace

std::vector<GpuInfo> read_display_adapters(const platform::Registry& registry) {
  std::vector<std::string> names;
  try {
    names = registry.subkey_names(kDisplayClassKey);
  } catch (const std::exception& e) {
    BV_LOG_DEBUG(kDiagnosticsLogTarget, "encoder diag: open display-class registry key failed",
                 log::error_field("error", e));
    return {};
  }
  std::vector<GpuInfo> gpus;
  for (const auto& name : names) {
    if (!four_digit_name(name)) continue;
    try {
      const platform::RegKey key = registry.open_key(fmt::format("{}\\{}", kDisplayClassKey, name));
      const platform::RegValue* desc = key.value("DriverDesc");
      if (desc == nullptr || desc->text() == nullptr) continue;
      gpus.push_back(GpuInfo{*desc->text(), text_or_empty(key, "DriverVersion"), text_or_empty(key, "DriverDate")});
    } catch (const std::exception&) {
      // A subkey that cannot be read (or holds only deeper keys) is skipped.
    }
  }
  return gpus;
}

std::vector<GpuInfo> read_drm_display_adapters(const std::filesystem::path& sysfs_root) {
  std::vector<GpuInfo> gpus;
  for (const auto& adapter : platform::list_display_adapters(sysfs_root)) {
    gpus.push_back(GpuInfo{platform::describe_display_adapter(adapter), adapter.driver_version, ""});
  }
  return gpus;
}

bool all_adapters_virtual(const std::vector<GpuInfo>& gpus) {
  return std::all_of(gpus.begin(), gpus.end(), [](const GpuInfo& gpu) {
    const std::string desc = ascii_lower(gpu.name);
    const auto holds = [&](std::string_view part) { return desc.find(part) != std::string::npos; };
    return std::any_of(kVirtualAdapterMarkers.begin(), kVirtualAdapterMarkers.end(), holds) ||
           std::any_of(kVirtualDrmDrivers.begin(), kVirtualDrmDrivers.end(), holds);
  });
}

EncoderDiagnostics diagnose_encoders(const std::vector<EncoderProbeRow>& rows, std::vector<GpuInfo> gpus) {
  EncoderDiagnostics report;
  bool hardware_in_build = false;
  bool hardware_opened = false;
  const EncoderProbeRow* selected = nullptr;
  for (const auto& row : rows) {
    report.encoders.push_back(
        EncoderCandidateReport{row.backend, row.hardware, row.compiled_in, row.opened, row.detail});
    if (row.opened && selected == nullptr) selected = &row;
    hardware_in_build = hardware_in_build || (row.hardware && row.compiled_in);
    hardware_opened = hardware_opened || (row.hardware && row.opened);
  }
  const bool all_virtual = all_adapters_virtual(gpus);
  report.gpus = std::move(gpus);
  if (selected == nullptr) {
    report.verdict = "No encoder could be opened at all \u2014 this host cannot encode video. See per-encoder details.";
  } else {
    report.selected = selected->backend;
    report.hardware = selected->hardware;
    if (selected->hardware) {
      report.verdict = fmt::format("Hardware encoding: this host encodes with {} (hardware).", selected->backend);
    } else if (!hardware_in_build) {
      report.verdict = fmt::format(
          "Software encoding: no hardware H.264 encoder is built into this host, so {} (software) is expected here.",
          selected->backend);
    } else if (all_virtual) {
      report.verdict = fmt::format(
          "Software encoding: this host has no hardware video encoder (virtual / basic display adapter), so {} "
          "(software) is expected here.",
          selected->backend);
    } else {
      report.verdict = fmt::format(
          "Software encoding: a hardware encoder exists but none opened on this machine's GPU (see per-encoder "
          "details), so it falls back to {} (software).",
          selected->backend);
    }
  }
  if (hardware_in_build && !hardware_opened && !all_virtual) report.driver_hint = std::string(kDriverHint);
  report.needs_attention = report.driver_hint.has_value();
  return report;
}

EncoderDiagnostics collect_encoder_diagnostics(const EncoderDiagnosticsSources& sources) {
  const std::vector<EncoderProbeRow> rows = sources.probe ? sources.probe() : probe_encoder_candidates();
  std::vector<GpuInfo> gpus;
  if (sources.registry != nullptr) gpus = read_display_adapters(*sources.registry);
  if (sources.sysfs_root) {
    auto kernel_listed = read_drm_display_adapters(*sources.sysfs_root);
    gpus.insert(gpus.end(), std::make_move_iterator(kernel_listed.begin()), std::make_move_iterator(kernel_listed.end()));
  }
  return diagnose_encoders(rows, std::move(gpus));
}

}  // namespace brimvale::codec
