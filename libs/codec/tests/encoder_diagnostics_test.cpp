#include "brimvale/codec/encoder_diagnostics.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "brimvale/platform/registry.hpp"
#include "brimvale/testing/sysfs_tree.hpp"

namespace brimvale::codec {
namespace {

EncoderProbeRow row(const char* name, bool present, bool opened) {
  EncoderProbeRow r;
  r.backend = name;
  r.hardware = is_hardware_encoder(name);
  r.compiled_in = present;
  r.opened = opened;
  r.detail = !present ? "not compiled into this ffmpeg build" : opened ? "opened OK" : "open_with x: failed";
  return r;
}

// A build offering nvenc (which does not open) and libx264 (which does).
std::vector<EncoderProbeRow> nvenc_fails_x264_opens() {
  return {row("h264_nvenc", true, false), row("h264_qsv", false, false), row("h264_amf", false, false),
          row("libx264", true, true)};
}

TEST(EncoderDiagnostics, VerdictAndHintFollowTheBuildAndTheAdapters) {
  const std::vector<GpuInfo> hyper_v{{"Microsoft Hyper-V Video", "10.0.1", "6-21-2006"}};
  const std::vector<GpuInfo> geforce{{"NVIDIA GeForce RTX 3060", "31.0.15.3623", "5-9-2023"}};
  struct Case {
    const char* label;
    std::vector<EncoderProbeRow> rows;
    std::vector<GpuInfo> gpus;
    std::string selected;
    bool hardware;
    std::string verdict;
    bool hint;
  };
  const Case cases[] = {
      {"virtual machine", nvenc_fails_x264_opens(), hyper_v, "libx264", false,
       "Software encoding: this host has no hardware video encoder (virtual / basic display adapter), so libx264 "
       "(software) is expected here.",
       false},
      {"physical gpu, hardware did not open", nvenc_fails_x264_opens(), geforce, "libx264", false,
       "Software encoding: a hardware encoder exists but none opened on this machine's GPU (see per-encoder "
       "details), so it falls back to libx264 (software).",
       true},
      {"no adapters count as virtual", nvenc_fails_x264_opens(), {}, "libx264", false,
       "Software encoding: this host has no hardware video encoder (virtual / basic display adapter), so libx264 "
       "(software) is expected here.",
       false},
      {"idd letters in any case", nvenc_fails_x264_opens(), {{"Glimmerframe IdD Adapter", "", ""}}, "libx264", false,
       "Software encoding: this host has no hardware video encoder (virtual / basic display adapter), so libx264 "
       "(software) is expected here.",
       false},
      {"nothing opens on a physical gpu",
       {row("h264_nvenc", true, false), row("h264_qsv", true, false), row("h264_amf", false, false),
        row("libx264", true, false)},
       geforce, "", false,
       "No encoder could be opened at all \u2014 this host cannot encode video. See per-encoder details.", true},
      {"no hardware in the build",
       {row("h264_nvenc", false, false), row("h264_qsv", false, false), row("h264_amf", false, false),
        row("libx264", true, true)},
       geforce, "libx264", false,
       "Software encoding: no hardware H.264 encoder is built into this host, so libx264 (software) is expected "
       "here.",
       false},
      {"hardware opens first",
       {row("h264_nvenc", true, true), row("h264_qsv", true, false), row("h264_amf", false, false),
        row("libx264", true, true)},
       geforce, "h264_nvenc", true, "Hardware encoding: this host encodes with h264_nvenc (hardware).", false},
      {"one physical among virtual adapters", nvenc_fails_x264_opens(),
       {{"Microsoft Basic Display Adapter", "", ""}, {"AMD Radeon RX 6600", "", ""}}, "libx264", false,
       "Software encoding: a hardware encoder exists but none opened on this machine's GPU (see per-encoder "
       "details), so it falls back to libx264 (software).",
       true},
  };
  for (const auto& c : cases) {
    const EncoderDiagnostics report = diagnose_encoders(c.rows, c.gpus);
    EXPECT_EQ(report.selected, c.selected) << c.label;
    EXPECT_EQ(report.hardware, c.hardware) << c.label;
    EXPECT_EQ(report.verdict, c.verdict) << c.label;
    EXPECT_EQ(report.driver_hint, c.hint ? std::optional<std::string>(std::string(kDriverHint)) : std::nullopt)
        << c.label;
    EXPECT_EQ(report.needs_attention, c.hint) << c.label;
    EXPECT_EQ(report.gpus, c.gpus) << c.label;
    ASSERT_EQ(report.encoders.size(), c.rows.size()) << c.label;
    for (std::size_t i = 0; i < c.rows.size(); ++i) {
      EXPECT_EQ(report.encoders[i], (EncoderCandidateReport{c.rows[i].backend, c.rows[i].hardware,
                                                            c.rows[i].compiled_in, c.rows[i].opened,
                                                            c.rows[i].detail}))
          << c.label << " row " << i;
    }
  }
  EXPECT_EQ(kDriverHint.size(), 313u);
}

TEST(EncoderDiagnostics, AdaptersComeFromTheDisplayClassKey) {
  const platform::Registry registry = platform::Registry::in_memory();
  const auto key = [](const char* sub) { return std::string(kDisplayClassKey) + "\\" + sub; };
  registry.set_value(kDisplayClassKey, "Class", platform::RegValue::sz("Display"));
  registry.set_value(key("0000"), "DriverDesc", platform::RegValue::sz("NVIDIA GeForce RTX 3060"));
  registry.set_value(key("0000"), "DriverVersion", platform::RegValue::sz("31.0.15.3623"));
  registry.set_value(key("0000"), "DriverDate", platform::RegValue::sz("5-9-2023"));
  registry.set_value(key("Properties"), "DriverDesc", platform::RegValue::sz("not an adapter"));
  registry.set_value(key("00001"), "DriverDesc", platform::RegValue::sz("five digits"));
  registry.set_value(key("0001"), "DriverVersion", platform::RegValue::sz("no description"));
  registry.set_value(key("0002"), "DriverDesc", platform::RegValue::sz("Microsoft Basic Display Adapter"));
  registry.set_value(key("0003\\Settings"), "DriverDesc", platform::RegValue::sz("only deeper"));
  EXPECT_EQ(read_display_adapters(registry),
            (std::vector<GpuInfo>{{"NVIDIA GeForce RTX 3060", "31.0.15.3623", "5-9-2023"},
                                  {"Microsoft Basic Display Adapter", "", ""}}));

  // No class key at all: no adapters, which counts as all virtual, so never a hint.
  const platform::Registry empty = platform::Registry::in_memory();
  const EncoderDiagnostics report = collect_encoder_diagnostics({nvenc_fails_x264_opens, &empty});
  EXPECT_TRUE(report.gpus.empty());
  EXPECT_FALSE(report.driver_hint.has_value());
}

TEST(EncoderDiagnostics, AdaptersTheKernelListsDecideTheVerdictOnLinux) {
  // Without the kernel's list every Linux machine looked all virtual and never got the hint.
  const platform::Registry empty = platform::Registry::in_memory();
  testing::SysfsTree physical;
  physical.add_pci_card("card0", "0000:01:00.0", "0x10de", "0x2204", "nvidia");
  physical.set_module_version("nvidia", "535.183.01");
  const EncoderDiagnostics on_gpu = collect_encoder_diagnostics({nvenc_fails_x264_opens, &empty, physical.root()});
  EXPECT_EQ(on_gpu.gpus, (std::vector<GpuInfo>{{"NVIDIA [10de:2204] (nvidia)", "535.183.01", ""}}));
  EXPECT_EQ(on_gpu.driver_hint, std::optional<std::string>(kDriverHint));
  EXPECT_TRUE(on_gpu.needs_attention);

  const struct {
    const char* vendor;
    const char* device;
    const char* driver;
  } virtual_cards[] = {{"0x1af4", "0x0010", "virtio_gpu"}, {"0x1b36", "0x0100", "qxl"},
                       {"0x1234", "0x1111", "bochs-drm"},  {"0x15ad", "0x0405", "vmwgfx"},
                       {"0x80ee", "0xbeef", "vboxvideo"},  {"0x1414", "0x5353", "hyperv_drm"}};
  for (const auto& card : virtual_cards) {
    testing::SysfsTree vm;
    vm.add_pci_card("card0", "0000:00:02.0", card.vendor, card.device, card.driver);
    vm.add_platform_card("card1", "simple-framebuffer");
    const EncoderDiagnostics report = collect_encoder_diagnostics({nvenc_fails_x264_opens, &empty, vm.root()});
    ASSERT_EQ(report.gpus.size(), 2u) << card.driver;
    EXPECT_FALSE(report.driver_hint.has_value()) << report.gpus[0].name;
    EXPECT_NE(report.verdict.find("virtual / basic display adapter"), std::string::npos) << report.verdict;
  }
}

TEST(EncoderDiagnostics, TheRealProbeSelectsLibx264Here) {
  const EncoderDiagnostics report = collect_encoder_diagnostics({});
  ASSERT_EQ(report.encoders.size(), kEncoderCandidates.size());
  for (std::size_t i = 0; i < kEncoderCandidates.size(); ++i) {
    EXPECT_EQ(report.encoders[i].name, kEncoderCandidates[i]);
  }
  EXPECT_EQ(report.selected, "libx264");
  EXPECT_FALSE(report.hardware);
  EXPECT_EQ(report.verdict.rfind("Software encoding: ", 0), 0u) << report.verdict;
}

}  // namespace
}  // namespace brimvale::codec
