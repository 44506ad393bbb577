// The encoder report's indented document: member order, empty lists, the absent hint.

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace brimvale::host_service::heartbeat
