// The diagnostics bundle read back with libzip (entries, their order, compression and dates,
// log tails, the scrubbed state), and its upload or error report reaching the fake conductor.

#include <gtest/gtest.h>
#include <unistd.h>
#include <zip.h>

#include "brimvale/testing/other_account.hpp"
#include "heartbeat_test_support.hpp"
#include "win/heartbeat/diagnostics.hpp"

namespace brimvale::host_service::heartbeat::heartbeat_testing {
namespace {

using host_service::testing::write_file;

struct Entry {
  std::string name;
  std::string data;
  zip_uint16_t method = 0;
  bool operator==(const Entry&) const = default;
};

std::vector<Entry> read_bundle(const std::string& bytes) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error);
  EXPECT_NE(archive, nullptr) << zip_error_strerror(&error);
  std::vector<Entry> entries;
  if (archive == nullptr) return entries;
  for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &st);
    Entry entry{st.name, std::string(st.size, '\0'), st.comp_method};
    zip_file_t* file = zip_fopen_index(archive, static_cast<zip_uint64_t>(i), 0);
    EXPECT_EQ(zip_fread(file, entry.data.data(), st.size), static_cast<zip_int64_t>(st.size));
    zip_fclose(file);
    entries.push_back(std::move(entry));
  }
  zip_close(archive);
  return entries;
}

std::vector<std::string> names_of(const std::vector<Entry>& entries) {
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.name);
  return names;
}

std::uint16_t u16_at(const std::string& bytes, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) |
                                    (static_cast<unsigned char>(bytes[at + 1]) << 8));
}

class DiagnosticsTest : public HeartbeatTest {
 protected:
  std::filesystem::path updater_logs() const { return updater_dir() / "logs"; }
  void plant_logs() {
    std::filesystem::create_directories(updater_logs());
    write_file(brimvale_dir() / "service.log", "service line\n");
    write_file(updater_logs() / "updater.log", "updater line\n");
    write_file(updater_logs() / "msi-20250101.log", "msi line\n");
    write_file(updater_logs() / "msi-a.txt", "no");
    write_file(updater_logs() / "MSI-b.log", "no");
    write_file(brimvale_dir() / "dispatcher-x.log", "dispatcher line\n");
    write_file(brimvale_dir() / "dispatcher-x.log.1", "no");
  }
  std::string bundle() { return build_diagnostics_bundle(diagnostics_sources(), "req-1", "support"); }
};

TEST_F(DiagnosticsTest, EntriesInOrderDeflatedAndDatedAtTheEarliestZipTime) {
  plant_logs();
  write_file(brimvale_dir() / "state.json", R"({"conductor_url":"https://c","device_credential":"x"})");
  const std::string bytes = bundle();
  const auto entries = read_bundle(bytes);
  EXPECT_EQ(names_of(entries),
            (std::vector<std::string>{"service.log", "updater/updater.log", "updater/msi-20250101.log",
                                      "dispatcher-x.log", "diagnostics.json", "encoder-diagnostics.json",
                                      "state.scrubbed.json"}));
  EXPECT_EQ(entries[0].data, "service line\n");
  EXPECT_EQ(entries[2].data, "msi line\n");
  EXPECT_EQ(entries[3].data, "dispatcher line\n");
  // Every local header and central directory record: Deflate, the normal-level option bits,
  // MS-DOS time 0 and date 0x0021 (1980-01-01 00:00:00).
  std::size_t local = 0;
  std::size_t central = 0;
  for (std::size_t at = 0; at + 4 <= bytes.size(); ++at) {
    if (bytes.compare(at, 4, "PK\x03\x04") == 0) {
      ++local;
      EXPECT_EQ(u16_at(bytes, at + 6) & 0x6, 0);
      EXPECT_EQ(u16_at(bytes, at + 8), ZIP_CM_DEFLATE);
      EXPECT_EQ(u16_at(bytes, at + 10), 0);
      EXPECT_EQ(u16_at(bytes, at + 12), 0x0021);
    } else if (bytes.compare(at, 4, "PK\x01\x02") == 0) {
      ++central;
      EXPECT_EQ(u16_at(bytes, at + 8) & 0x6, 0);
      EXPECT_EQ(u16_at(bytes, at + 10), ZIP_CM_DEFLATE);
      EXPECT_EQ(u16_at(bytes, at + 12), 0);
      EXPECT_EQ(u16_at(bytes, at + 14), 0x0021);
    }
  }
  EXPECT_EQ(local, entries.size());
  EXPECT_EQ(central, entries.size());
  for (const auto& e : entries) EXPECT_EQ(e.method, ZIP_CM_DEFLATE) << e.name;
}

TEST_F(DiagnosticsTest, InformationDocumentAndEncoderReport) {
  facts_->computer_name.reset();
  const auto entries = read_bundle(bundle());
  ASSERT_EQ(names_of(entries), (std::vector<std::string>{"diagnostics.json", "encoder-diagnostics.json"}));
  EXPECT_EQ(entries[0].data,
            "{\n  \"arch\": \"x86_64\",\n  \"collected_unix\": 946684799,\n  \"computer_name\": null,\n"
            "  \"host_version\": \"0.7.7\",\n  \"os\": \"windows\",\n  \"request_id\": \"req-1\",\n"
            "  \"source\": \"support\"\n}");
  EXPECT_TRUE(entries[1].data.starts_with("{\n  \"selected\": \"libx264\",")) << entries[1].data;
}

TEST_F(DiagnosticsTest, AReportThatCannotBeMadeIsLeftOutAndLogged) {
  log::CaptureLogs logs{log::Filter(log::Level::Warn)};
  DiagnosticsSources sources = diagnostics_sources();
  sources.collect_encoder_diagnostics = []() -> EncoderDiagnostics {
    throw Error("load the media module", std::make_exception_ptr(Error("module gone")));
  };
  EXPECT_EQ(names_of(read_bundle(build_diagnostics_bundle(sources, "req-1", "support"))),
            (std::vector<std::string>{"diagnostics.json"}));
  ASSERT_EQ(logs.lines().size(), 1u) << logs.text();
  EXPECT_TRUE(logs.lines()[0].ends_with(" WARN brimvale_host_service::win::heartbeat: diagnostics: encoder diagnostics "
                                        "compute failed error=load the media module: module gone"))
      << logs.lines()[0];
}

TEST_F(DiagnosticsTest, StateIsScrubbedOfEverySecret) {
  plant_logs();
  write_file(brimvale_dir() / "state.json",
             "\xEF\xBB\xBF{\"pairing_password\":\"PLANTED-PW\",\"machine_credential\":\"PLANTED-MC\","
             "\"device_credential\":\"PLANTED-DC\",\"conductor_url\":\"https://c\",\"decommissioned\":true,"
             "\"nested\":{\"b\":1,\"a\":[{\"z\":null,\"device_credential\":\"kept-below-top\"}]}}");
  const auto entries = read_bundle(bundle());
  ASSERT_EQ(entries.back().name, "state.scrubbed.json");
  EXPECT_EQ(entries.back().data,
            "{\n  \"conductor_url\": \"https://c\",\n  \"decommissioned\": true,\n"
            "  \"device_credential\": \"<redacted>\",\n  \"machine_credential\": \"<redacted>\",\n"
            "  \"nested\": {\n    \"a\": [\n      {\n        \"device_credential\": \"kept-below-top\",\n"
            "        \"z\": null\n      }\n    ],\n    \"b\": 1\n  },\n  \"pairing_password\": \"<redacted>\"\n}");
  for (const auto& e : entries) {
    for (const char* secret : {"PLANTED-PW", "PLANTED-MC", "PLANTED-DC"}) {
      EXPECT_EQ(e.data.find(secret), std::string::npos) << e.name << " holds " << secret;
    }
  }
}

TEST_F(DiagnosticsTest, StateThatIsNotJsonIsLeftOut) {
  std::filesystem::create_directories(brimvale_dir());
  for (const std::string& text : {std::string("{not json"), std::string("{\"a\":\"\xFF\"}")}) {
    write_file(brimvale_dir() / "state.json", text);
    EXPECT_EQ(names_of(read_bundle(bundle())),
              (std::vector<std::string>{"diagnostics.json", "encoder-diagnostics.json"}));
  }
}

// The capture agent's log goes with the bundle: the service account's agent's in the data
// folder, and each session user's agent's from that account's log folder, where only a file of
// that account is taken (the account controls its folder; what it planted there is not its log).
TEST_F(DiagnosticsTest, TheAgentsLogsOfEveryAccountAreGathered) {
  if (!brimvale::testing::can_act_as_other_account()) GTEST_SKIP() << "needs root to give files to another account";
  const auto accounts = brimvale_dir() / "user-logs";
  std::filesystem::create_directories(accounts / "nobody");
  std::filesystem::create_directories(accounts / "planted");
  write_file(brimvale_dir() / "brimvale-capture-agent.log", "root agent line\n");
  write_file(accounts / "nobody" / "brimvale-capture-agent.log", "user agent line\n");
  write_file(brimvale_dir() / "secret.txt", "not a log\n");
  for (const auto& path : {accounts / "nobody", accounts / "nobody" / "brimvale-capture-agent.log", accounts / "planted"}) {
    ASSERT_EQ(::lchown(path.c_str(), brimvale::testing::kOtherAccountUid, brimvale::testing::kOtherAccountGid), 0);
  }
  // The account's planted entries: a link to the service's file, and a file of root's.
  std::filesystem::create_symlink(brimvale_dir() / "secret.txt", accounts / "planted" / "brimvale-capture-agent.log");
  std::filesystem::create_directories(accounts / "rootowned");
  write_file(accounts / "rootowned" / "brimvale-capture-agent.log", "root file\n");
  ASSERT_EQ(::chown((accounts / "rootowned").c_str(), brimvale::testing::kOtherAccountUid,
                    brimvale::testing::kOtherAccountGid), 0);
  std::filesystem::create_directory_symlink(brimvale_dir(), accounts / "linked");

  const auto entries = read_bundle(bundle());
  EXPECT_EQ(names_of(entries), (std::vector<std::string>{"brimvale-capture-agent.log",
                                                         "user-logs/nobody/brimvale-capture-agent.log",
                                                         "diagnostics.json", "encoder-diagnostics.json"}));
  EXPECT_EQ(entries[0].data, "root agent line\n");
  EXPECT_EQ(entries[1].data, "user agent line\n");
}

TEST_F(DiagnosticsTest, LogTailsStopAtTwoMebibytes) {
  std::filesystem::create_directories(brimvale_dir());
  std::string text(5 * 1024 * 1024, 'a');
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + (i * 7) % 26);
  struct Case {
    std::size_t size;
    std::size_t kept_from;
  };
  for (const Case c : {Case{kLogTailBytes, 0}, Case{kLogTailBytes + 1, 1},
                       Case{text.size(), text.size() - kLogTailBytes}, Case{0, 0}}) {
    write_file(brimvale_dir() / "service.log", text.substr(0, c.size));
    const auto tail = read_log_tail(brimvale_dir() / "service.log");
    ASSERT_TRUE(tail.has_value());
    EXPECT_EQ(*tail, text.substr(c.kept_from, c.size - c.kept_from)) << c.size;
  }
  const auto entries = read_bundle(bundle());
  ASSERT_EQ(entries[0].name, "service.log");
  EXPECT_EQ(entries[0].data.size(), 0u);
  write_file(brimvale_dir() / "service.log", text);
  EXPECT_EQ(read_bundle(bundle())[0].data, text.substr(text.size() - kLogTailBytes));
  EXPECT_FALSE(read_log_tail(brimvale_dir() / "missing.log").has_value());
}

// A dispatcher's log may hold a line per key a viewer pressed (an older version named the
// key): the bundle leaves the machine, so it carries none of them, whatever their form.
TEST_F(DiagnosticsTest, DispatcherLogsGoWithoutTheirKeyLines) {
  std::filesystem::create_directories(brimvale_dir());
  const std::string kept =
      "2026-01-31T08:15:02.123456Z  INFO brimvale_input_dispatcher_core::daemon: client connected\n"
      "2026-01-31T08:15:02.123456Z  INFO brimvale_input_dispatcher_core::daemon: mouse-move x=1 y=2 sent=1\n"
      "2026-01-31T08:15:02.123456Z  INFO brimvale_input_dispatcher_core::daemon: send_text done chars_sent=7 "
      "errors=0 console_foreground=false\n";
  write_file(brimvale_dir() / "dispatcher-x.log",
             "vk=0x32 extended=false sent=1\n"  // the end of a line cut by the tail
             "2026-01-31T08:15:02.123456Z  INFO brimvale_input_dispatcher_core::daemon: client connected\n"
             "2026-01-31T08:15:02.123456Z  INFO brimvale_input_dispatcher_core::daemon: key-down vk=0x48 "
             "extended=false sent=1\n"
             "2026-01-31T08:15:02.123456Z  INFO brimvale_input_dispatcher_core::daemon: key-up vk=0x48 "
             "extended=false sent=1\n"
             "2026-01-31T08:15:02.123456Z  INFO brimvale_input_dispatcher_core::daemon: mouse-move x=1 y=2 sent=1\n"
             "2026-01-31T08:15:02.123456Z  INFO key-down extended=true sent=1\n"
             "2026-01-31T08:15:02.123456Z  INFO brimvale_input_dispatcher_core::daemon: key-up extended=true sent=1\n"
             "2026-01-31T08:15:02.123456Z  INFO brimvale_input_dispatcher_core::daemon: send_text done chars_sent=7 "
             "errors=0 console_foreground=false\n"
             "2026-01-31T08:15:02.123456Z  INFO brimvale_input_dispatcher_core::daemon: key-down vk=0x4");
  const auto entries = read_bundle(bundle());
  ASSERT_EQ(names_of(entries), (std::vector<std::string>{"dispatcher-x.log", "diagnostics.json",
                                                         "encoder-diagnostics.json"}));
  EXPECT_EQ(entries[0].data, kept);
}

TEST(ScrubbedState, Forms) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {R"({"b":1,"a":"x"})", "{\n  \"a\": \"x\",\n  \"b\": 1\n}"},
      {R"({"pairing_password":null,"device_credential":{"k":1}})",
       "{\n  \"device_credential\": \"<redacted>\",\n  \"pairing_password\": \"<redacted>\"\n}"},
      {"[1,{\"pairing_password\":\"p\"}]", "[\n  1,\n  {\n    \"pairing_password\": \"p\"\n  }\n]"},
      {"\xEF\xBB\xBF{}", "{}"},
      {"{} x", std::nullopt},
      {"{}\r\n ", "{}"},
      {"", std::nullopt},
  };
  for (const auto& [text, scrubbed] : cases) EXPECT_EQ(scrub_state_json(text), scrubbed) << text;
}

TEST_F(DiagnosticsTest, OnlyRegularMatchingLogFilesAreTaken) {
  std::filesystem::create_directories(updater_logs());
  write_file(updater_logs() / "msi-empty.log", "");
  std::filesystem::create_directory(updater_logs() / "msi-dir.log");
  write_file(root_ / "outside.txt", "PLANTED-OUTSIDE");
  std::filesystem::create_symlink(root_ / "outside.txt", updater_logs() / "msi-link.log");
  std::filesystem::create_symlink(root_ / "outside.txt", brimvale_dir() / "service.log");
  const auto entries = read_bundle(bundle());
  EXPECT_EQ(names_of(entries), (std::vector<std::string>{"updater/msi-empty.log", "diagnostics.json",
                                                         "encoder-diagnostics.json"}));
  EXPECT_EQ(entries[0].data, "");
}

TEST_F(DiagnosticsTest, UploadReachesTheConductor) {
  plant_logs();
  const std::string path = "/api/v1/devices/self/diagnostics/req-9";
  conductor_.script(path, ScriptedReply{200, "{}"});
  run(upload_diagnostics(DiagnosticsUploadArgs{conductor_.base_url(), "cred-A", "req-9", "support"},
                         diagnostics_sources(), rt_.blocking_pool(), {}));
  const auto requests = conductor_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, path);
  ASSERT_EQ(requests[0].parts.size(), 1u);
  const auto entries = read_bundle(requests[0].parts[0].content);
  EXPECT_EQ(entries.front().name, "service.log");
  EXPECT_EQ(lines_with("INFO brimvale_host_service::win::heartbeat: diagnostics bundle uploaded request_id=\"req-9\" "
                       "size_bytes=" + std::to_string(requests[0].parts[0].content.size()))
                .size(),
            1u);
}

TEST_F(DiagnosticsTest, UnknownDataFolderIsReportedToTheConductor) {
  const std::string path = "/api/v1/devices/self/diagnostics/req-2";
  conductor_.script(path, ScriptedReply{200, "{}"});
  DiagnosticsSources sources = diagnostics_sources();
  sources.folders.program_data.reset();
  run(upload_diagnostics(DiagnosticsUploadArgs{conductor_.base_url(), "cred-A", "req-2", "support"}, sources,
                         rt_.blocking_pool(), {}));
  const auto requests = conductor_.requests();
  ASSERT_EQ(requests.size(), 1u);
  ASSERT_EQ(requests[0].parts.size(), 1u);
  EXPECT_EQ(requests[0].parts[0].name, "error");
  EXPECT_EQ(requests[0].parts[0].content, "collection failed: ProgramData env var not set (very unusual on Windows)");
  EXPECT_EQ(lines_with("WARN brimvale_host_service::win::heartbeat: diagnostics collection failed; reporting to "
                       "conductor request_id=\"req-2\"")
                .size(),
            1u);
}

TEST_F(DiagnosticsTest, FailedUploadIsLoggedOnce) {
  conductor_.script("/api/v1/devices/self/diagnostics/req-3", ScriptedReply{500, "{}"});
  run(upload_diagnostics(DiagnosticsUploadArgs{conductor_.base_url(), "cred-A", "req-3", ""}, diagnostics_sources(),
                         rt_.blocking_pool(), {}));
  EXPECT_EQ(conductor_.request_count(), 1u);
  EXPECT_EQ(lines_with("diagnostics bundle upload failed request_id=\"req-3\"").size(), 1u);
}

}  // namespace
}  // namespace brimvale::host_service::heartbeat::heartbeat_testing
