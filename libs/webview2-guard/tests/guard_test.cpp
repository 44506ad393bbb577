// The runtime guard: detection of WebKitGTK's helper programs, the installation policy read
// from the registry stand-in, and the guard itself in a real process (it ends its process),
// with and without a display, the user answering its dialog at the keyboard.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "brimvale/testing/child_process.hpp"
#include "brimvale/testing/temp_dir.hpp"
#include "brimvale/testing/xvfb.hpp"
#include "brimvale/webview2_guard/guard.hpp"

namespace brimvale::webview2_guard {
namespace {

using platform::Registry;
using platform::RegValue;
using testing::ChildProcess;

constexpr const char* kPolicyKey = "Software\\Brimvale\\Install";

void make_program(const std::filesystem::path& path, mode_t mode = 0755) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << "#!/bin/sh\n";
  ::chmod(path.c_str(), mode);
}

TEST(RuntimeDetection, BothHelperProgramsMustBeExecutableFiles) {
  testing::TempDir dir;
  struct Case {
    const char* what;
    void (*prepare)(const std::filesystem::path&);
    bool present;
  };
  const std::vector<Case> cases = {
      {"both", [](const std::filesystem::path& d) {
         make_program(d / "WebKitWebProcess");
         make_program(d / "WebKitNetworkProcess");
       }, true},
      {"no folder", [](const std::filesystem::path&) {}, false},
      {"web process only", [](const std::filesystem::path& d) { make_program(d / "WebKitWebProcess"); }, false},
      {"network process only", [](const std::filesystem::path& d) { make_program(d / "WebKitNetworkProcess"); },
       false},
      {"not executable", [](const std::filesystem::path& d) {
         make_program(d / "WebKitWebProcess", 0644);
         make_program(d / "WebKitNetworkProcess");
       }, false},
      {"a folder in place of a program", [](const std::filesystem::path& d) {
         std::filesystem::create_directories(d / "WebKitWebProcess");
         ::chmod((d / "WebKitWebProcess").c_str(), 0755);
         make_program(d / "WebKitNetworkProcess");
       }, false},
      {"links to programs", [](const std::filesystem::path& d) {
         make_program(d / "real/a");
         make_program(d / "real/b");
         std::filesystem::create_symlink(d / "real/a", d / "WebKitWebProcess");
         std::filesystem::create_symlink(d / "real/b", d / "WebKitNetworkProcess");
       }, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    const auto helper_dir = dir.path() / std::to_string(n++);
    c.prepare(helper_dir);
    EXPECT_EQ(detect_webview2_runtime(helper_dir), c.present) << c.what;
  }
  // The WebKitGTK this program is built with.
  EXPECT_TRUE(detect_webview2_runtime()) << default_helper_dir();
}

TEST(InstallPolicy, ParsesUnsignedDecimalText) {
  struct Case {
    const char* text;
    std::optional<std::uint32_t> value;
  };
  for (const auto& c : std::vector<Case>{{"3", 3u},
                                         {" +4 ", 4u},
                                         {"\t5\n", 5u},
                                         {"0", 0u},
                                         {"007", 7u},
                                         {"4294967295", 4294967295u},
                                         {"4294967296", std::nullopt},
                                         {"99999999999999999999", std::nullopt},
                                         {"abc", std::nullopt},
                                         {"", std::nullopt},
                                         {"   ", std::nullopt},
                                         {"+", std::nullopt},
                                         {"++4", std::nullopt},
                                         {"-1", std::nullopt},
                                         {"1 2", std::nullopt},
                                         {"0x10", std::nullopt}}) {
    EXPECT_EQ(parse_install_ui_level(c.text), c.value) << '"' << c.text << '"';
  }
}

TEST(InstallPolicy, MachineValueFirstThenUserValue) {
  const std::string machine = std::string("HKLM\\") + kPolicyKey;
  const std::string user = std::string("HKCU\\") + kPolicyKey;
  struct Case {
    const char* what;
    std::optional<RegValue> machine;
    std::optional<RegValue> user;
    bool silent;
  };
  const std::vector<Case> cases = {
      {"machine 3", RegValue::sz("3"), std::nullopt, true},
      {"machine 5", RegValue::sz("5"), std::nullopt, false},
      {"machine 5 wins over user 1", RegValue::sz("5"), RegValue::sz("1"), false},
      {"machine abc, user 2", RegValue::sz("abc"), RegValue::sz("2"), true},
      {"machine +4 with blanks", RegValue::sz(" +4 "), std::nullopt, true},
      {"a number is no text: asked", RegValue::dword(1), std::nullopt, false},
      {"a number is no text: user 1", RegValue::dword(1), RegValue::sz("1"), true},
      {"expandable text", RegValue::expand_sz("4"), std::nullopt, true},
      {"multi-string of one line", RegValue::multi_sz({"3"}), std::nullopt, true},
      {"multi-string of two lines", RegValue::multi_sz({"3", "4"}), std::nullopt, false},
      {"nothing anywhere", std::nullopt, std::nullopt, false},
      {"user 4 only", std::nullopt, RegValue::sz("4"), true},
  };
  for (const auto& c : cases) {
    const Registry registry = Registry::in_memory();
    if (c.machine) registry.set_value(machine, "InstallUiLevel", *c.machine);
    if (c.user) registry.set_value(user, "InstallUiLevel", *c.user);
    EXPECT_EQ(install_is_silent(registry, kPolicyKey), c.silent) << c.what;
  }
  const Registry registry = Registry::in_memory();
  registry.set_value(user, "InstallUiLevel", RegValue::sz("2"));
  EXPECT_EQ(read_install_ui_level(registry, kPolicyKey, RegistryRoot::CurrentUser), 2u);
  EXPECT_EQ(read_install_ui_level(registry, kPolicyKey, RegistryRoot::LocalMachine), std::nullopt);

  // A store that cannot be read holds no policy.
  testing::TempDir dir;
  std::ofstream(dir.path() / "registry.json") << "not json";
  EXPECT_FALSE(install_is_silent(Registry(dir.path() / "registry.json"), kPolicyKey));
}

TEST(MissingRuntimeDialog, NamesThePackageAndTheMissingPrograms) {
  const auto text = missing_runtime_text("/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1");
  EXPECT_EQ(text.caption, "Brimvale \u2014 Component Required");
  EXPECT_NE(text.detail.find("Install the package libwebkit2gtk-4.1-0"), std::string::npos) << text.detail;
  EXPECT_NE(text.detail.find("WebKitWebProcess and WebKitNetworkProcess in /usr/lib/x86_64-linux-gnu/webkit2gtk-4.1"),
            std::string::npos)
      << text.detail;
}

// ---- the guard in its own process ----

class GuardProcess : public ::testing::Test {
 protected:
  std::vector<std::string> probe(const std::filesystem::path& helper_dir) const {
    return {BRIMVALE_GUARD_PROBE, helper_dir.string(), (dir_.path() / "registry.json").string()};
  }
  void policy(const char* level) const {
    std::ofstream(dir_.path() / "registry.json")
        << R"({"HKLM\\Software\\Brimvale\\Install": {"InstallUiLevel": {"type": "REG_SZ", "data": ")" << level
        << R"("}}})";
  }
  static bool has(const std::string& output, const std::string& line) {
    return output.find(line) != std::string::npos;
  }

  testing::TempDir dir_;
  const std::string not_detected = "WARN brimvale_webview2_guard::windows_impl: WebView2 runtime not detected";
  const std::string no_desktop =
      "ERROR brimvale_webview2_guard::windows_impl: WebView2 runtime missing and no interactive desktop; exiting";
  const std::string install_failed = "ERROR brimvale_webview2_guard::windows_impl: WebView2 auto-install failed";
};

TEST_F(GuardProcess, PresentRuntimeReturnsSilently) {
  make_program(dir_.path() / "helpers/WebKitWebProcess");
  make_program(dir_.path() / "helpers/WebKitNetworkProcess");
  ChildProcess child(probe(dir_.path() / "helpers"), testing::environment_with({"DISPLAY", "WAYLAND_DISPLAY"}));
  EXPECT_EQ(child.wait(), 0);
  EXPECT_EQ(child.output(), "runtime present\n");
}

TEST_F(GuardProcess, MissingRuntimeWithoutADisplayExitsWithOne) {
  for (const char* level : {"5", "3"}) {
    policy(level);
    ChildProcess child(probe(dir_.path() / "missing"), testing::environment_with({"DISPLAY", "WAYLAND_DISPLAY"}));
    EXPECT_EQ(child.wait(), 1) << child.output();
    const std::string silent = std::string(level) == "3" ? "true" : "false";
    EXPECT_TRUE(has(child.output(), not_detected + " silent=" + silent)) << child.output();
    EXPECT_TRUE(has(child.output(), no_desktop)) << child.output();
    EXPECT_FALSE(has(child.output(), "runtime present"));
    EXPECT_FALSE(has(child.output(), install_failed)) << "the desktop check comes first";
  }
}

TEST_F(GuardProcess, MissingRuntimeUnderASilentPolicyExitsWithoutAsking) {
  testing::Xvfb xvfb(640, 480);
  policy("3");
  ChildProcess child(probe(dir_.path() / "missing"),
                     testing::environment_with({"DISPLAY=" + xvfb.name(), "WAYLAND_DISPLAY", "NO_AT_BRIDGE=1"}));
  // A dialog would wait for an answer that never comes.
  EXPECT_EQ(child.wait(), 1) << child.output();
  EXPECT_TRUE(has(child.output(), not_detected + " silent=true")) << child.output();
  EXPECT_TRUE(has(child.output(), install_failed + " error=")) << child.output();
  EXPECT_TRUE(has(child.output(), "install the package libwebkit2gtk-4.1-0")) << child.output();
}

TEST_F(GuardProcess, MissingRuntimeShowsADialogNamingThePackage) {
  testing::Xvfb xvfb(640, 480);
  policy("5");
  const auto env = testing::environment_with({"DISPLAY=" + xvfb.name(), "WAYLAND_DISPLAY", "NO_AT_BRIDGE=1"});
  ChildProcess child(probe(dir_.path() / "missing"), env);
  // The user at the keyboard confirms the dialog once it is there.
  ChildProcess user({"/usr/bin/xdotool", "search", "--sync", "--onlyvisible", "--name",
                     "^Brimvale \xe2\x80\x94 Component Required$", "windowfocus", "--sync", "key", "Return"},
                    env);
  EXPECT_EQ(user.wait(), 0) << user.output();
  EXPECT_EQ(child.wait(), 1) << child.output();
  EXPECT_TRUE(has(child.output(), not_detected + " silent=false")) << child.output();
  EXPECT_TRUE(has(child.output(), install_failed)) << child.output();
  EXPECT_TRUE(has(child.output(), "install the package libwebkit2gtk-4.1-0")) << child.output();
  EXPECT_FALSE(has(child.output(), "runtime present"));
}

}  // namespace
}  // namespace brimvale::webview2_guard
