#include "brimvale/clipboard_files/clipboard_files.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "brimvale/base/error.hpp"
#include "brimvale/logging/logging.hpp"
#include "brimvale/testing/temp_dir.hpp"
#include "brimvale/testing/xclip_user.hpp"
#include "brimvale/testing/xvfb.hpp"

namespace brimvale::clipboard_files {
namespace {

namespace fs = std::filesystem;

struct UriCase {
  const char* what;
  std::string path;
  std::string uri;
};

TEST(UriList, PathsAndTheirUris) {
  const UriCase cases[] = {
      {"plain", "/tmp/report.txt", "file:///tmp/report.txt"},
      {"space", "/tmp/a b.txt", "file:///tmp/a%20b.txt"},
      {"percent", "/tmp/100%.txt", "file:///tmp/100%25.txt"},
      {"e acute", "/tmp/caf\xC3\xA9", "file:///tmp/caf%C3%A9"},
      {"U+1F600", "/tmp/\xF0\x9F\x98\x80.png", "file:///tmp/%F0%9F%98%80.png"},
      {"reserved", "/tmp/a#b?c&d", "file:///tmp/a%23b%3Fc%26d"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(encode_uri_list({c.path}), c.uri + "\r\n");
    EXPECT_EQ(parse_uri_list(c.uri + "\r\n"), std::vector<std::string>{c.path});
  }
}

TEST(UriList, ReadingKeepsOnlyLocalFileUris) {
  struct Case {
    const char* what;
    std::string list;
    std::vector<std::string> paths;
  };
  const Case cases[] = {
      {"order and both line ends", "file:///b\r\nfile:///a\nfile:///c", {"/b", "/a", "/c"}},
      {"comments and blanks", "# copied\r\n\r\nfile:///a\r\n  \r\n#file:///b\r\n", {"/a"}},
      {"other schemes", "http://example.com/x\r\nsmb://server/share/f\r\nfile:///kept\r\n", {"/kept"}},
      {"hosts", "file://localhost/here\r\nFILE://LOCALHOST/too\r\nfile://elsewhere/not\r\nfile:/short\r\n",
       {"/here", "/too", "/short"}},
      {"invalid bytes", "file:///tmp/%FF%FEx\r\nfile:///tmp/\xC3(\r\n",
       {"/tmp/\xEF\xBF\xBD\xEF\xBF\xBDx", "/tmp/\xEF\xBF\xBD("}},
      {"broken escapes stay", "file:///tmp/%zz%4\r\n", {"/tmp/%zz%4"}},
      {"nothing", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(parse_uri_list(c.list), c.paths);
  }
}

// A NUL byte would end the name at the file system's door: the file offered would be another
// than the one named. Such an entry is dropped, and only its neighbours are kept.
TEST(UriList, AnEntryDecodingToANulByteIsDropped) {
  struct Case {
    const char* what;
    std::string list;
    std::vector<std::string> paths;
  };
  const Case cases[] = {
      {"escaped NUL", "file:///a%00b\r\nfile:///c\r\n", {"/c"}},
      {"escaped NUL at the end", "file:///x\r\nfile:///tmp/secret%00\r\n", {"/x"}},
      {"raw NUL", std::string("file:///a\0b\r\nfile:///c\r\n", 24), {"/c"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    log::CaptureLogs logs(log::Filter::parse("brimvale_clipboard_files=debug,off"));
    EXPECT_EQ(parse_uri_list(c.list), c.paths);
    EXPECT_NE(logs.text().find("DEBUG brimvale_clipboard_files: uri-list entry names a path with a NUL byte; dropped"),
              std::string::npos)
        << logs.text();
  }
}

TEST(ClipboardFileEntries, RegularFilesAndLinksToThemInOrder) {
  brimvale::testing::TempDir dir("bv-clip-entries");
  const auto file = dir.path() / "report.txt";
  std::ofstream(file) << "12345";
  fs::create_directory(dir.path() / "folder");
  fs::create_symlink(file, dir.path() / "link.txt");
  fs::create_symlink(dir.path() / "nowhere", dir.path() / "dangling");
  const std::vector<std::string> paths = {
      file.string(), (dir.path() / "folder").string(), (dir.path() / "missing").string(),
      (dir.path() / "link.txt").string(), (dir.path() / "dangling").string(),
  };
  const auto entries = collect_clipboard_file_entries(paths);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0], (proto::ClipboardFileEntry{"report.txt", file.string(), 5}));
  EXPECT_EQ(entries[1], (proto::ClipboardFileEntry{"link.txt", (dir.path() / "link.txt").string(), 5}));
  EXPECT_TRUE(collect_clipboard_file_entries({(dir.path() / "folder").string(), "/"}).empty());
}

class ClipboardFileLists : public ::testing::Test {
 protected:
  brimvale::testing::Xvfb server_;
  brimvale::testing::XclipUser user_{server_.name()};
  platform::Clipboard clipboard_{server_.name()};
};

TEST_F(ClipboardFileLists, SetPathsReadBackByTheUserAndByUs) {
  const std::vector<std::string> paths = {"/tmp/b c.txt", "/tmp/\xF0\x9F\x98\x80", "/tmp/a"};
  set_clipboard_file_paths(clipboard_, paths);
  const auto pasted = user_.paste("text/uri-list");
  ASSERT_TRUE(pasted);
  EXPECT_EQ(std::string(pasted->begin(), pasted->end()),
            "file:///tmp/b%20c.txt\r\nfile:///tmp/%F0%9F%98%80\r\nfile:///tmp/a\r\n");
  EXPECT_EQ(read_clipboard_file_paths(clipboard_), paths);
}

TEST_F(ClipboardFileLists, TheTraceNamesWhatTheOwnerOffers) {
  const auto list_line = "TRACE brimvale_clipboard_files: clipboard format enumerated format=" +
                         std::to_string(clipboard_.target_atom(platform::ClipboardFormat::UriList));
  struct Case {
    const char* what;
    std::string target;
    std::string data;
    bool offers_list;
  };
  const Case cases[] = {
      {"a list", "text/uri-list", "file:///x\r\n", true},
      {"text", "UTF8_STRING", "words", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    user_.copy(c.target, Bytes(c.data.begin(), c.data.end()));
    log::CaptureLogs logs{log::Filter(log::Level::Trace)};
    read_clipboard_file_paths(clipboard_);
    std::size_t enumerated = 0;
    bool list_named = false;
    for (const auto& line : logs.lines()) {
      enumerated += line.find("clipboard format enumerated format=") != std::string::npos ? 1 : 0;
      list_named = list_named || line.ends_with(list_line);
    }
    // xclip offers TARGETS and its one target.
    EXPECT_EQ(enumerated, 2u) << logs.text();
    EXPECT_EQ(list_named, c.offers_list) << logs.text();
    EXPECT_NE(logs.text().find(std::string("TRACE brimvale_clipboard_files: EnumClipboardFormats summary count=2 "
                                           "found_hdrop=") + (c.offers_list ? "true" : "false")),
              std::string::npos)
        << logs.text();
    EXPECT_EQ(logs.text().find("GetClipboardData(CF_HDROP) returned valid handle") != std::string::npos, c.offers_list);
  }
}

TEST_F(ClipboardFileLists, AnEmptyListLeavesTheClipboardAlone) {
  user_.copy_text("kept");
  set_clipboard_file_paths(clipboard_, {});
  EXPECT_EQ(user_.paste_text(), "kept");
}

TEST_F(ClipboardFileLists, NoListIsEmptyAndAFailedReadIsLoggedAndThrown) {
  log::CaptureLogs logs{log::Filter(log::Level::Debug)};
  user_.copy_text("just text");
  EXPECT_TRUE(read_clipboard_file_paths(clipboard_).empty());
  EXPECT_NE(logs.text().find("DEBUG brimvale_clipboard_files: read_clipboard_file_paths: GetClipboardData(CF_HDROP) "
                             "errored hresult=0x0 win32=0 msg="),
            std::string::npos)
      << logs.text();

  platform::Clipboard no_display(std::nullopt);
  EXPECT_THROW(read_clipboard_file_paths(no_display), brimvale::Error);
  EXPECT_NE(logs.text().find(" WARN brimvale_clipboard_files: read_clipboard_file_paths: ClipboardGuard::open failed: "
                             "clipboard: the session has no X display"),
            std::string::npos)
      << logs.text();
}

}  // namespace
}  // namespace brimvale::clipboard_files
