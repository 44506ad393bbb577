// The encoder report's indented document: member order, empty lists, the absent hint; and the
// report read back from the helper program that makes it, whatever that program answers.

#include <gtest/gtest.h>

#include <csignal>
#include <optional>
#include <string>
#include <vector>

#include "../support/test_host.hpp"
#include "brimvale/base/error.hpp"
#include "brimvale/codec/encoder_diagnostics.hpp"
#include "brimvale/platform/host.hpp"
#include "brimvale/platform/process_launcher.hpp"
#include "brimvale/platform/registry.hpp"
#include "brimvale/testing/sysfs_tree.hpp"
#include "brimvale/testing/temp_dir.hpp"
#include "win/heartbeat/encoder_report.hpp"

namespace brimvale::host_service::heartbeat {
namespace {

// The texts of what `f` threw, outermost first; empty when it threw nothing.
template <class F>
std::vector<std::string> thrown_chain(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return error_chain(e);
  }
  return {};
}

const EncoderDiagnostics kFullReport{
    "h264_nvenc",
    true,
    {GpuDriverInfo{"GPU \"One\"", "31.0.15", "2024-05-01"}},
    {EncoderStatus{"h264_nvenc", true, true, true, ""}, EncoderStatus{"libx264", false, true, false, "not tried"}},
    "Hardware encoding.\nAll good.",
    true,
    "update the driver"};

TEST(EncoderReportDocument, EmptyListsAndNoHint) {
  EXPECT_EQ(serialize_encoder_diagnostics(EncoderDiagnostics{}),
            "{\n  \"selected\": \"\",\n  \"hardware\": false,\n  \"gpus\": [],\n  \"encoders\": [],\n"
            "  \"verdict\": \"\",\n  \"needs_attention\": false,\n  \"driver_hint\": null\n}");
}

TEST(EncoderReportDocument, EveryMemberInDeclaredOrder) {
  EXPECT_EQ(serialize_encoder_diagnostics(kFullReport),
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

namespace brimvale::host_service::heartbeat {
namespace {

TEST(EncoderReportHelperAnswer, AReportOrTheHelpersErrorAndNothingElse) {
  std::string no_hint = serialize_encoder_diagnostics(EncoderDiagnostics{});
  const std::string not_a_report = "encoder report helper: the answer is not a well-formed report";
  const std::string not_an_error = "encoder report helper: it failed, and its answer is not a well-formed error";
  struct Case {
    std::string what;
    std::optional<std::uint32_t> exit_code;
    int signal;
    std::string output;
    std::vector<std::string> error;  // the thrown chain; empty: kFullReport
  };
  const auto replaced = [](std::string text, const std::string& from, const std::string& to) {
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  const std::vector<Case> cases{
      {"the report", 0u, 0, serialize_encoder_diagnostics(kFullReport), {}},
      {"the report, compact, members in another order", 0u, 0,
       R"({"driver_hint":"update the driver","needs_attention":true,"verdict":"Hardware encoding.\nAll good.",)"
       R"("encoders":[{"detail":"","opened":true,"present_in_build":true,"hardware":true,"name":"h264_nvenc"},)"
       R"({"name":"libx264","hardware":false,"present_in_build":true,"opened":false,"detail":"not tried"}],)"
       R"("gpus":[{"name":"GPU \"One\"","driver_version":"31.0.15","driver_date":"2024-05-01"}],)"
       R"("hardware":true,"selected":"h264_nvenc"})",
       {}},
      {"the helper's own error, as it made it", 1u, 0,
       R"x(["load the media module","loading the module /x/m.so","No such file or directory (os error 2)"])x",
       {"load the media module", "loading the module /x/m.so", "No such file or directory (os error 2)"}},
      {"not JSON", 0u, 0, "probe started\n", {not_a_report, "..."}},
      {"cut short", 0u, 0, no_hint.substr(0, no_hint.size() / 2), {not_a_report, "..."}},
      {"something after it", 0u, 0, no_hint + "{}", {not_a_report, "..."}},
      {"a member missing", 0u, 0, replaced(no_hint, ",\n  \"driver_hint\": null", ""),
       {not_a_report, "missing field `driver_hint` at line 8 column 1"}},
      {"a member of another type", 0u, 0, replaced(no_hint, "\"hardware\": false", "\"hardware\": \"no\""),
       {not_a_report, "..."}},
      {"attention without a hint", 0u, 0, replaced(no_hint, "\"needs_attention\": false", "\"needs_attention\": true"),
       {not_a_report, "needs_attention disagrees with driver_hint"}},
      {"a hint without attention", 0u, 0, replaced(no_hint, "\"driver_hint\": null", "\"driver_hint\": \"x\""),
       {not_a_report, "needs_attention disagrees with driver_hint"}},
      {"failed, saying nothing", 1u, 0, "", {not_an_error, "..."}},
      {"failed, not with texts", 1u, 0, "[1, 2]", {not_an_error, "..."}},
      {"failed with a report", 1u, 0, no_hint, {not_an_error, "..."}},
      {"failed, with no text", 1u, 0, "[]", {"the media module failed without saying why"}},
      {"another status", 7u, 0, no_hint, {"encoder report helper: exited with status 7"}},
      {"crashed", std::nullopt, SIGSEGV, "", {"encoder report helper: ended by signal 11 (Segmentation fault)"}},
      {"killed", std::nullopt, SIGKILL, no_hint, {"encoder report helper: ended by signal 9 (Killed)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const platform::ProcessAnswer answer{c.output, c.exit_code, c.signal};
    if (c.error.empty()) {
      EXPECT_EQ(encoder_report_of_answer(answer), kFullReport);
      continue;
    }
    const std::vector<std::string> chain = thrown_chain([&] { (void)encoder_report_of_answer(answer); });
    ASSERT_EQ(chain.size(), c.error.size()) << ::testing::PrintToString(chain);
    for (std::size_t i = 0; i < chain.size(); ++i) {
      // "...": the JSON reader's own text, whatever it is, as long as there is one.
      if (c.error[i] == "...") {
        EXPECT_FALSE(chain[i].empty());
      } else {
        EXPECT_EQ(chain[i], c.error[i]);
      }
    }
  }
}

// The launch probe in place of the service's program: it says "probe started" and then exits
// with LAUNCH_PROBE_EXIT of its environment, or waits until it is killed.
TEST(EncoderReportHelper, AHelperThatCannotStartHangsOrSaysNoReportIsAnErrorAndNothingIsLeft) {
  const std::filesystem::path probe = BRIMVALE_LAUNCH_PROBE;
  ::brimvale::testing::TempDir root;
  struct Case {
    std::string what;
    std::filesystem::path program;
    platform::Environment env;
    std::string error;  // the outermost text
  };
  const std::vector<Case> cases{
      {"no such program", root.path() / "missing", {}, "start the encoder report helper"},
      {"never answers", probe, {}, "encoder report helper"},
      {"says no report", probe, {{"LAUNCH_PROBE_EXIT", "0"}}, "encoder report helper: the answer is not a well-formed report"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const platform::Host host(testing::test_host_parts(root.path(), c.env));
    const std::size_t descriptors = platform::open_descriptor_count();
    const auto chain = thrown_chain([&] {
      (void)encoder_report_from_helper(host, c.program, EncoderReportHelperBounds{std::chrono::milliseconds(300)});
    });
    ASSERT_GE(chain.size(), 2u) << ::testing::PrintToString(chain);
    EXPECT_EQ(chain[0], c.error);
    if (c.what == "never answers") EXPECT_EQ(chain[1], "no answer within 300 ms; the program was ended");
    // The pipe and the process handle are gone with the call (the process reaped).
    EXPECT_EQ(platform::open_descriptor_count(), descriptors);
  }
}

}  // namespace
}  // namespace brimvale::host_service::heartbeat
