// The logon autostart entry on temporary folders: the machine's entry wins, the user's is
// written only when its text differs, and the program's path is quoted so that no path can
// break the entry.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "brimvale/base/error.hpp"
#include "brimvale/base/file_io.hpp"
#include "brimvale/logging/logging.hpp"
#include "brimvale/testing/temp_dir.hpp"
#include "shell/autostart.hpp"

namespace brimvale::desk::shell {
namespace {

constexpr const char* kExe = "/opt/brimvale/current/brimvale-desk";

void write_text(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::optional<std::string> text_of(const std::filesystem::path& path) {
  if (!std::filesystem::is_regular_file(path)) return std::nullopt;
  return read_file(path);
}

std::string upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
  return text;
}

TEST(AutostartExec, QuotedAndEscapedAsDesktopEntriesRequire) {
  struct Case {
    std::string path;
    std::string value;
  };
  for (const auto& c : std::vector<Case>{
           {"/opt/brimvale/brimvale-desk", R"("/opt/brimvale/brimvale-desk" --tray)"},
           {"/opt/my apps/desk", R"("/opt/my apps/desk" --tray)"},
           {"/o/a\"b$c`d", R"("/o/a\\"b\\$c\\`d" --tray)"},
           {"/o/a\\b", R"("/o/a\\\\b" --tray)"},
           {"/o/100%/desk", R"("/o/100%%/desk" --tray)"},
           {"/o/a\nExec=evil\tx", R"("/o/a\nExec=evil\tx" --tray)"},
           {"/o/\xc3\xbc/desk", "\"/o/\xc3\xbc/desk\" --tray"},
       }) {
    EXPECT_EQ(autostart_exec_value(c.path), c.value) << c.path;
  }
  EXPECT_THROW(autostart_exec_value("/o/\xff/desk"), Error);
  EXPECT_THROW(autostart_exec_value("/o/\x01/desk"), Error);
}

TEST(AutostartExec, EntryTextIsOneEntryWhateverThePath) {
  const std::string text = autostart_entry_text("/o/a\nExec=evil\n[Other]");
  EXPECT_EQ(text,
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=Brimvale Host\n"
            "Exec=\"/o/a\\nExec=evil\\n[Other]\" --tray\n"
            "Terminal=false\n");
}

TEST(AutostartPaths, FromTheEnvironment) {
  struct Case {
    platform::Environment env;
    std::filesystem::path user_entry;
  };
  for (const auto& c : std::vector<Case>{
           {{{"XDG_CONFIG_HOME", "/x/cfg"}, {"HOME", "/home/u"}}, "/x/cfg/autostart/brimvale-desk.desktop"},
           {{{"HOME", "/home/u"}}, "/home/u/.config/autostart/brimvale-desk.desktop"},
           {{{"XDG_CONFIG_HOME", "relative"}, {"HOME", "/home/u"}}, "/home/u/.config/autostart/brimvale-desk.desktop"},
           {{{"XDG_CONFIG_HOME", ""}, {"HOME", "/home/u"}}, "/home/u/.config/autostart/brimvale-desk.desktop"},
           {{}, ""},
       }) {
    const auto paths = AutostartPaths::from_environment(c.env);
    EXPECT_EQ(paths.user_entry, c.user_entry);
    EXPECT_EQ(paths.machine_entry, "/etc/xdg/autostart/brimvale-desk.desktop");
    EXPECT_EQ(paths.executable, std::filesystem::read_symlink("/proc/self/exe"));
  }
}

class AutostartTest : public ::testing::Test {
 protected:
  AutostartPaths paths(const std::filesystem::path& exe = kExe) const {
    return {dir_.path() / "etc/xdg/autostart/brimvale-desk.desktop",
            dir_.path() / "home/.config/autostart/brimvale-desk.desktop", exe};
  }
  testing::TempDir dir_;
};

// What each start does, by what it finds.
TEST_F(AutostartTest, EdgeCases) {
  const std::string ours = autostart_entry_text(kExe);
  const std::string moved = autostart_entry_text("/usr/local/old/brimvale-desk");
  const std::string registered =
      R"(INFO brimvale_desk_lib: registered brimvale-desk logon-autostart (HKCU Run) value="\"/opt/brimvale/current/brimvale-desk\" --tray")";
  const std::string machine_line =
      "INFO brimvale_desk_lib: HKLM autostart entry present (MSI); skipping HKCU self-registration";
  enum class Machine { Absent, Text, Empty, Folder };
  struct Case {
    const char* what;
    Machine machine;
    std::optional<std::string> user_before;
    std::optional<std::string> user_after;
    std::string log;  // the one line expected, or none
  };
  const std::vector<Case> cases = {
      {"installer's entry: nothing written", Machine::Text, std::nullopt, std::nullopt, machine_line},
      {"installer's entry: the user's left alone", Machine::Text, moved, moved, machine_line},
      {"an empty installer's entry counts as present", Machine::Empty, std::nullopt, std::nullopt, machine_line},
      {"a machine entry that is no file counts as absent", Machine::Folder, std::nullopt, ours, registered},
      {"no entry yet", Machine::Absent, std::nullopt, ours, registered},
      {"differs only in letter case: rewritten", Machine::Absent, upper(ours), ours, registered},
      {"the program moved: rewritten", Machine::Absent, moved, ours, registered},
      {"already exactly ours: untouched, silent", Machine::Absent, ours, ours, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(dir_.path() / "etc");
    std::filesystem::remove_all(dir_.path() / "home");
    const auto p = paths();
    switch (c.machine) {
      case Machine::Absent:
        break;
      case Machine::Text:
        write_text(p.machine_entry, autostart_entry_text("/opt/installed/brimvale-desk"));
        break;
      case Machine::Empty:
        write_text(p.machine_entry, "");
        break;
      case Machine::Folder:
        std::filesystem::create_directories(p.machine_entry);
        break;
    }
    struct stat before {};
    if (c.user_before) {
      write_text(p.user_entry, *c.user_before);
      ::stat(p.user_entry.c_str(), &before);
    }

    log::CaptureLogs logs;
    EXPECT_EQ(register_autostart(p), std::nullopt);
    EXPECT_EQ(text_of(p.user_entry), c.user_after);
    const auto lines = logs.lines();
    if (c.log.empty()) {
      EXPECT_TRUE(lines.empty()) << logs.text();
    } else {
      ASSERT_EQ(lines.size(), 1u) << logs.text();
      EXPECT_NE(lines[0].find(c.log), std::string::npos) << lines[0];
    }
    if (c.user_before && c.user_before == c.user_after) {
      struct stat after {};
      ::stat(p.user_entry.c_str(), &after);
      EXPECT_EQ(after.st_ino, before.st_ino) << "not rewritten";
    }
    if (c.user_after && c.user_before != c.user_after) {
      struct stat st {};
      ::stat(p.user_entry.c_str(), &st);
      EXPECT_EQ(st.st_mode & 0777, 0644u);
    }
  }
}

TEST_F(AutostartTest, FailuresNameTheirStep) {
  struct Case {
    const char* what;
    AutostartPaths paths;
    std::string prefix;
  };
  const auto base = paths();
  write_text(dir_.path() / "file", "x");
  std::filesystem::create_directories(dir_.path() / "entry-is-a-folder/brimvale-desk.desktop");
  const std::vector<Case> cases = {
      {"no program path", {base.machine_entry, base.user_entry, ""}, "current_exe: "},
      {"a relative program path", {base.machine_entry, base.user_entry, "brimvale-desk"}, "current_exe: "},
      {"a program path that is no text", {base.machine_entry, base.user_entry, "/o/\xff"}, "current_exe: "},
      {"no configuration folder", {base.machine_entry, "", kExe}, "open Run key: "},
      {"the autostart folder cannot be made",
       {base.machine_entry, dir_.path() / "file/autostart/brimvale-desk.desktop", kExe},
       "open Run key: "},
      {"the entry cannot be written",
       {base.machine_entry, dir_.path() / "entry-is-a-folder/brimvale-desk.desktop", kExe},
       "set Run value: "},
  };
  for (const auto& c : cases) {
    log::CaptureLogs logs;
    const auto error = register_autostart(c.paths);
    ASSERT_TRUE(error.has_value()) << c.what;
    EXPECT_EQ(error->rfind(c.prefix, 0), 0u) << c.what << ": " << *error;
    EXPECT_GT(error->size(), c.prefix.size()) << c.what;
    EXPECT_TRUE(logs.lines().empty()) << c.what << ": " << logs.text();
  }
  EXPECT_TRUE(std::filesystem::is_directory(dir_.path() / "entry-is-a-folder/brimvale-desk.desktop"));
}

}  // namespace
}  // namespace brimvale::desk::shell
