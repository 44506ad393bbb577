// The encoder report's indented document: member order, empty lists, the absent hint.

#include <gtest/gtest.h>

#include "brimvale/codec/encoder_diagnostics.hpp"
#include "brimvale/platform/registry.hpp"
#include "brimvale/testing/sysfs_tree.hpp"
#include "win/heartbeat/encoder_report.hpp"

namespace brimvale::host_service::heartbeat {
namespace {

TEST(EncoderReportDocument, EmptyListsAndNoHint) {
  EXPECT_EQ(serialize_encoder_diagnostics(EncoderDiagnostics{}),
            "{\n  \"selected\": \"\",\n  \"hardware\": false,\n  \"gpus\": [],\n  \"encoders\": [],\n"
            "  \"verdict\": \"\",\n  \"needs_attention\": false,\n  \"driver_hint\": null\n}");
}

TEST(EncoderReportDocument, EveryMemberInDeclaredOrder) {
  const EncoderDiagnostics report{
      "h264_nvenc",
      true,
      {GpuDriverInfo{"GPU \"One\"", "31.0.15", "2024-05-01"}},
      {EncoderStatus{"h264_nvenc", true, true, true, ""}, EncoderStatus{"libx264", false, true, false, "not tried"}},
      "Hardware encoding.\nAll good.",
      true,
      "update the driver"};
  EXPECT_EQ(serialize_encoder_diagnostics(report),
            "{\n  \"selected\": \"h264_nvenc\",\n  \"hardware\": true,\n  \"gpus\": [\n    {\n"
            "      \"name\": \"GPU \\\"One\\\"\",\n      \"driver_version\": \"31.0.15\",\n"
            "      \"driver_date\": \"2024-05-01\"\n    }\n  ],\n  \"encoders\": [\n    {\n"
            "      \"name\": \"h264_nvenc\",\n      \"hardware\": true,\n      \"present_in_build\": true,\n"
            "      \"opened\": true,\n      \"detail\": \"\"\n    },\n    {\n      \"name\": \"libx264\",\n"
            "      \"hardware\": false,\n      \"present_in_build\": true,\n      \"opened\": false,\n"
            "      \"detail\": \"not tried\"\n    }\n  ],\n  \"verdict\": \"Hardware encoding.\\nAll good.\",\n"
            "  \"needs_attention\": true,\n  \"driver_hint\": \"update the driver\"\n}");
}

TEST(EncoderReportDocument, TheHostsOwnReportComesFromTheProbeAndTheRegistry) {
  const platform::Registry registry = platform::Registry::in_memory();
  registry.set_value(std::string(codec::kDisplayClassKey) + "\\0000", "DriverDesc",
                     platform::RegValue::sz("Microsoft Hyper-V Video"));
  ::brimvale::testing::SysfsTree sysfs;
  sysfs.add_pci_card("card0", "0000:00:08.0", "0x1414", "0x5353", "hyperv_drm");
  const EncoderDiagnostics report = collect_host_encoder_diagnostics(registry, sysfs.root());
  EXPECT_EQ(report.gpus, (std::vector<GpuDriverInfo>{{"Microsoft Hyper-V Video", "", ""},
                                                     {"Microsoft Hyper-V [1414:5353] (hyperv_drm)", "", ""}}));
  ASSERT_EQ(report.encoders.size(), 4u);
  EXPECT_EQ(report.encoders.back().name, "libx264");
  EXPECT_TRUE(report.encoders.back().opened);
  EXPECT_EQ(report.selected, "libx264");
  // A virtual adapter never gets the driver hint.
  EXPECT_FALSE(report.driver_hint.has_value());
  EXPECT_FALSE(report.needs_attention);
  EXPECT_EQ(report.verdict.rfind("Software encoding: ", 0), 0u);
}

}  // namespace
}  // namespace brimvale::host_service::heartbeat
