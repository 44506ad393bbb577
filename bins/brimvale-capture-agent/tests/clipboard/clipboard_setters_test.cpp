#include "main/clipboard_setters.hpp"

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "brimvale/platform/png_image.hpp"
#include "brimvale/testing/png_samples.hpp"
#include "clipboard_fixture.hpp"
#include "file_ops/operations.hpp"
#include "main/clipboard_monitor.hpp"
#include "main/clipboard_routines.hpp"

namespace brimvale::capture_agent::testing {
namespace {

using brimvale::testing::PngKind;

class ClipboardSetters : public ClipboardWorld {
 protected:
  // Unrestricted unless a test says otherwise.
  ClipboardSetters() { process_->file_transfer_unrestricted = true; }

  std::optional<std::string> pasted(const std::string& target) const {
    auto bytes = user_.paste(target);
    if (!bytes) return std::nullopt;
    return std::string(bytes->begin(), bytes->end());
  }

  std::shared_ptr<ProcessFlags> process_ = std::make_shared<ProcessFlags>();
  ClipboardMonitor monitor_{clipboard_, *events_, cells_};
};

std::uint32_t half_transparent_pixel(std::uint32_t x, std::uint32_t) { return x == 0 ? 0x11223380u : 0x445566FFu; }

TEST_F(ClipboardSetters, TheViewersTextReachesTheUserAndIsNotEchoed) {
  monitor_.seed();
  set_host_clipboard_text(clipboard_, "from the viewer \xE2\x9C\x93", *cells_);
  EXPECT_EQ(user_.paste_text(), "from the viewer \xE2\x9C\x93");
  EXPECT_EQ(cells_->last_clip.get(), "from the viewer \xE2\x9C\x93");
  ASSERT_TRUE(monitor_.pass());
  EXPECT_TRUE(take_events().empty());
  user_.copy_text("the user's own");
  ASSERT_TRUE(monitor_.pass());
  EXPECT_EQ(take_events(), std::vector<proto::AgentEvent>{text_event("the user's own")});
}

TEST_F(ClipboardSetters, AHalfTransparentImageArrivesOpaqueAndIsNotEchoed) {
  monitor_.seed();
  set_host_clipboard_image(clipboard_, brimvale::testing::make_png(2, 2, PngKind::Rgba, half_transparent_pixel), *cells_);
  const auto png = user_.paste("image/png");
  ASSERT_TRUE(png);
  const auto image = platform::decode_png_rgba(*png);
  const Bytes opaque = {0x11, 0x22, 0x33, 0xFF, 0x44, 0x55, 0x66, 0xFF, 0x11, 0x22, 0x33, 0xFF, 0x44, 0x55, 0x66, 0xFF};
  EXPECT_EQ(image, (platform::RgbaImage{2, 2, opaque}));
  EXPECT_EQ(cells_->last_clip_image.get(), hash_clipboard_bytes(opaque));
  ASSERT_TRUE(monitor_.pass());
  EXPECT_TRUE(take_events().empty());
}

TEST_F(ClipboardSetters, ImageColourTypesAndNonPngs) {
  struct Case {
    const char* what;
    Bytes png;
    std::string warn;  // empty: accepted
  };
  const Case cases[] = {
      {"rgb", brimvale::testing::make_png(2, 2, PngKind::Rgb, half_transparent_pixel), ""},
      {"palette", brimvale::testing::make_png(2, 2, PngKind::Palette, half_transparent_pixel), ""},
      {"grey", brimvale::testing::make_png(2, 2, PngKind::Grey, half_transparent_pixel),
       "WARN brimvale_capture_agent: host clipboard image set failed error=decode clipboard png: unsupported PNG color "
       "type after expand: Grayscale"},
      {"not a png", Bytes{'G', 'I', 'F', '8', '9', 'a'},
       "WARN brimvale_capture_agent: host clipboard image set failed error=decode clipboard png: png read_info: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    user_.copy_text("before");
    cells_->last_clip_image.set(std::nullopt);
    log::CaptureLogs logs;
    set_host_clipboard_image(clipboard_, c.png, *cells_);
    if (c.warn.empty()) {
      EXPECT_TRUE(logs.lines().empty()) << logs.text();
      const auto image = platform::decode_png_rgba(*user_.paste("image/png"));
      EXPECT_EQ(cells_->last_clip_image.get(), hash_clipboard_bytes(image.rgba));
      EXPECT_EQ(image.rgba[3], 0xFF);
    } else {
      EXPECT_EQ(count_lines(logs, c.warn), 1u) << logs.text();
      EXPECT_EQ(user_.paste_text(), "before");
      EXPECT_EQ(cells_->last_clip_image.get(), std::nullopt);
    }
  }
}

TEST_F(ClipboardSetters, AFileListReadsBackAsAUriList) {
  const auto a = make_file("a b.txt", "a");
  const auto c = make_file("\xC3\xA9t\xC3\xA9.txt", "c");
  log::CaptureLogs logs;
  set_host_clipboard_files(clipboard_, {a.string(), c.string()}, *cells_, {nullptr, process_});
  EXPECT_EQ(pasted("text/uri-list"), "file://" + dir_.path().string() + "/a%20b.txt\r\nfile://" +
                                         dir_.path().string() + "/%C3%A9t%C3%A9.txt\r\n");
  EXPECT_EQ(cells_->last_clip_files.get(), (std::vector<std::string>{a.string(), c.string()}));
  EXPECT_EQ(count_lines(logs, "INFO brimvale_capture_agent: AgentBound::SetClipboardFiles applied (host clipboard "
                              "CF_HDROP set) n=2"),
            1u);
}

TEST_F(ClipboardSetters, AnEmptyListLeavesTheClipboardAndRecordsNothingPlaced) {
  user_.copy_text("untouched");
  log::CaptureLogs logs;
  set_host_clipboard_files(clipboard_, {}, *cells_, {nullptr, process_});
  EXPECT_EQ(user_.paste_text(), "untouched");
  EXPECT_EQ(cells_->last_clip_files.get(), std::vector<std::string>{});
  EXPECT_EQ(count_lines(logs, "AgentBound::SetClipboardFiles applied (host clipboard CF_HDROP set) n=0"), 1u);
}

TEST_F(ClipboardSetters, RestrictedTransferPlacesOnlyPathsInsideTheSafeRoot) {
  fs::create_directories(dir_.path() / "root");
  fs::create_directories(dir_.path() / "outside");
  const auto inside = make_file("root/in.txt", "in");
  const auto outside = make_file("outside/out.txt", "out");
  fs::create_symlink(outside, dir_.path() / "root" / "link-out.txt");
  auto safe_root = std::make_shared<path_check::SafeRoot>(
      platform::Environment{{std::string(path_check::kSafeRootEnvVar), (dir_.path() / "root").string()}});
  process_->file_transfer_unrestricted = false;
  log::CaptureLogs logs;
  set_host_clipboard_files(clipboard_,
                           {outside.string(), inside.string(), (dir_.path() / "root" / "link-out.txt").string(),
                            (dir_.path() / "root" / "missing.txt").string(), (dir_.path() / "root" / "../outside/out.txt").string()},
                           *cells_, {safe_root, process_});
  const auto canonical_inside = fs::canonical(inside).string();
  EXPECT_EQ(cells_->last_clip_files.get(), std::vector<std::string>{canonical_inside});
  EXPECT_EQ(clipboard_files::read_clipboard_file_paths(clipboard_), std::vector<std::string>{canonical_inside});
  EXPECT_EQ(count_lines(logs, "WARN brimvale_capture_agent: clipboard file path refused; not placed on the host clipboard"), 4u)
      << logs.text();

  // Without a safe root nothing passes while restricted.
  set_host_clipboard_files(clipboard_, {inside.string()}, *cells_, {nullptr, process_});
  EXPECT_EQ(cells_->last_clip_files.get(), std::vector<std::string>{});
}

TEST(ClipboardPasteFolders, FoldersMadeAtOnceAllDiffer) {
  brimvale::testing::TempDir dir("bv-paste");
  const auto root = dir.path() / "glimmerframe-clipboard";
  constexpr int kThreads = 8;
  std::vector<std::string> made(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      made[i] = std::get<proto::file_op_result::ClipboardPasteDir>(file_ops::create_clipboard_paste_dir(root)).dir;
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> names;
  std::set<std::string> sequence_numbers;
  for (const auto& dir_text : made) {
    const auto name = fs::path(dir_text).filename().string();
    names.insert(name);
    // "<ms>-<pid>-<seq>": the last number alone tells folders of one millisecond apart.
    sequence_numbers.insert(name.substr(name.rfind('-') + 1));
    EXPECT_EQ(name.substr(name.find('-') + 1, name.rfind('-') - name.find('-') - 1), std::to_string(::getpid()));
    EXPECT_TRUE(fs::is_directory(dir_text));
  }
  EXPECT_EQ(names.size(), static_cast<std::size_t>(kThreads));
  EXPECT_EQ(sequence_numbers.size(), static_cast<std::size_t>(kThreads));
}

}  // namespace
}  // namespace brimvale::capture_agent::testing
