// The tray icon as a panel sees it: registered with a StatusNotifierWatcher on a private
// session bus, its properties and menu read over D-Bus, its menu clicked and its icon
// activated the way a panel does it, under a private Xvfb.

#include <gtk/gtk.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "brimvale/base/error.hpp"
#include "brimvale/base/file_io.hpp"
#include "brimvale/logging/logging.hpp"
#include "brimvale/platform/png_image.hpp"
#include "brimvale/testing/other_account.hpp"
#include "brimvale/testing/scoped_env.hpp"
#include "brimvale/testing/status_notifier.hpp"
#include "brimvale/testing/temp_dir.hpp"
#include "brimvale/testing/xvfb.hpp"
#include "shell/tray.hpp"

namespace brimvale::desk::shell {
namespace {

using testing::NotifierItemProperties;

// A 4x2 icon with distinct pixels, white and black among them.
RgbaImage sample_icon() {
  RgbaImage icon;
  icon.width = 4;
  icon.height = 2;
  icon.pixels = {255, 255, 255, 255, 0,   0,  0,  255, 10,  175, 20,  128, 200, 176, 99,  0,
                 1,   2,   3,   4,   128, 79, 80, 255, 255, 0,   255, 255, 64,  64,  64,  64};
  return icon;
}

struct Calls {
  int show = 0;
  int hide = 0;
  int quit = 0;
  int toggle = 0;
  bool operator==(const Calls&) const = default;
};

TrayHandlers counting(Calls& calls) {
  return {[&] { ++calls.show; }, [&] { ++calls.hide; }, [&] { ++calls.quit; }, [&] { ++calls.toggle; }};
}

class TrayOnABus : public ::testing::Test {
 protected:
  TrayOnABus() : display_("DISPLAY", xvfb_.name()), no_accessibility_("NO_AT_BRIDGE", "1") {
    if (!gtk_init_check(nullptr, nullptr)) throw std::runtime_error("gtk_init_check on " + xvfb_.name());
  }

  std::unique_ptr<Tray> make_tray(Calls& calls, const RgbaImage& icon = sample_icon()) {
    return Tray::create(kTrayId, icon, "Brimvale Host", counting(calls), dir_.path() / "tray");
  }

  // The pixels of the file the item names as its icon.
  static RgbaImage shown_icon(const NotifierItemProperties& props) {
    const auto file = std::filesystem::path(props.icon_theme_path) / (props.icon_name + ".png");
    const std::string png = read_file(file);
    const auto decoded = platform::decode_png_rgba(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(png.data()), png.size()));
    RgbaImage out;
    out.width = static_cast<int>(decoded.width);
    out.height = static_cast<int>(decoded.height);
    out.pixels.assign(decoded.rgba.begin(), decoded.rgba.end());
    return out;
  }

  testing::Xvfb xvfb_{320, 240};
  testing::ScopedEnv display_;
  testing::ScopedEnv no_accessibility_;
  testing::SessionBus bus_;
  testing::StatusNotifierWatcher watcher_{bus_};
  testing::TempDir dir_;
};

TEST(TrayTint, TurnsEveryWholePixelAndKeepsAlpha) {
  struct Case {
    std::vector<std::uint8_t> in;
    std::vector<std::uint8_t> out;
  };
  const std::vector<Case> cases = {
      {{255, 255, 255, 255}, {63, 255, 127, 255}},
      {{0, 0, 0, 255}, {0, 80, 0, 255}},
      {{10, 175, 20, 128}, {2, 255, 10, 128}},  // 175 + 80 passes 255: capped
      {{200, 176, 99, 0}, {50, 255, 49, 0}},
      {{7, 95, 3, 9}, {1, 175, 1, 9}},
      // a trailing partial pixel stays as it was
      {{255, 255, 255, 255, 255, 255, 255}, {63, 255, 127, 255, 255, 255, 255}},
  };
  for (const auto& c : cases) {
    RgbaImage icon{1, 1, c.in};
    const auto tinted = tint_connected(icon);
    EXPECT_EQ(tinted.pixels, c.out);
    EXPECT_EQ(tinted.width, 1);
    EXPECT_EQ(tinted.height, 1);
  }
}

TEST(TrayTint, RepeatedFromTheUntouchedIconGivesTheSameImage) {
  const auto icon = sample_icon();
  EXPECT_EQ(tint_connected(icon).pixels, tint_connected(icon).pixels);
  EXPECT_NE(tint_connected(tint_connected(icon)).pixels, tint_connected(icon).pixels);
}

TEST_F(TrayOnABus, RegistersWithIdTitleIconAndMenu) {
  Calls calls;
  auto tray = make_tray(calls);
  const auto item = watcher_.wait_for_item();
  const auto props = watcher_.properties(item);
  EXPECT_EQ(props.id, "brimvale-desk-tray") << item;
  EXPECT_EQ(props.title, "Brimvale Host");
  EXPECT_EQ(props.status, "Active");
  EXPECT_EQ(std::filesystem::path(props.icon_theme_path), dir_.path() / "tray");
  const auto shown = shown_icon(props);
  EXPECT_EQ(shown.width, 4);
  EXPECT_EQ(shown.height, 2);
  EXPECT_EQ(shown.pixels, sample_icon().pixels);

  std::vector<std::string> labels;
  for (const auto& entry : watcher_.menu(item)) {
    if (!entry.visible) continue;
    labels.push_back(entry.label);
    EXPECT_TRUE(entry.enabled) << entry.label;
  }
  EXPECT_EQ(labels, (std::vector<std::string>{"Show", "Hide", "Quit Brimvale Host"}));
  EXPECT_EQ(calls, Calls{});

  // The private folder is ours alone.
  struct stat st {};
  ASSERT_EQ(::stat((dir_.path() / "tray").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(TrayOnABus, MenuItemsAndSecondaryActivationCallTheirHandlers) {
  Calls calls;
  auto tray = make_tray(calls);
  const auto item = watcher_.wait_for_item();
  std::map<std::string, std::int32_t> ids;
  for (const auto& entry : watcher_.menu(item)) ids[entry.label] = entry.id;

  Calls expected;
  for (const auto& c : std::vector<std::pair<std::string, int Calls::*>>{
           {"Show", &Calls::show}, {"Hide", &Calls::hide}, {"Quit Brimvale Host", &Calls::quit}}) {
    ASSERT_TRUE(ids.count(c.first)) << c.first;
    SCOPED_TRACE(c.first);
    watcher_.click_menu_item(item, ids[c.first]);
    ++(expected.*c.second);
    testing::pump_until([&] { return calls == expected; });
    EXPECT_EQ(calls, expected) << c.first;
  }

  // The click handler runs on the secondary activation, and only there.
  SCOPED_TRACE("secondary activation");
  watcher_.secondary_activate(item);
  ++expected.toggle;
  testing::pump_until([&] { return calls == expected; });
  watcher_.secondary_activate(item);
  ++expected.toggle;
  testing::pump_until([&] { return calls == expected; });
  EXPECT_EQ(calls, expected);
}

TEST_F(TrayOnABus, TooltipAndIconChangesReachThePanel) {
  Calls calls;
  auto tray = make_tray(calls);
  const auto item = watcher_.wait_for_item();
  const auto first = watcher_.properties(item);
  const auto first_file = std::filesystem::path(first.icon_theme_path) / (first.icon_name + ".png");

  tray->set_tooltip("Brimvale Host \u2014 viewer connected");
  tray->set_icon(tint_connected(sample_icon()));
  const auto paired = watcher_.wait_for_properties(item, [&](const NotifierItemProperties& p) {
    return p.title == "Brimvale Host \u2014 viewer connected" && p.icon_name != first.icon_name;
  });
  EXPECT_EQ(shown_icon(paired).pixels, tint_connected(sample_icon()).pixels);
  EXPECT_EQ(shown_icon(paired).pixels[0], 63);
  EXPECT_FALSE(std::filesystem::exists(first_file)) << "the icon no longer shown is removed";

  tray->set_tooltip("Brimvale Host");
  tray->set_icon(sample_icon());
  const auto idle = watcher_.wait_for_properties(item, [&](const NotifierItemProperties& p) {
    return p.title == "Brimvale Host" && p.icon_name != paired.icon_name;
  });
  EXPECT_EQ(shown_icon(idle).pixels, sample_icon().pixels);

  // A broken image is logged and the item keeps its icon.
  log::CaptureLogs logs;
  tray->set_icon(RgbaImage{3, 3, {1, 2, 3}});
  EXPECT_NE(logs.text().find("WARN brimvale_desk_lib: tray icon change failed"), std::string::npos) << logs.text();
  EXPECT_EQ(watcher_.properties(item).icon_name, idle.icon_name);
  EXPECT_EQ(calls, Calls{});

  // The icon files go with the tray.
  const auto last_file = std::filesystem::path(idle.icon_theme_path) / (idle.icon_name + ".png");
  ASSERT_TRUE(std::filesystem::exists(last_file));
  tray.reset();
  EXPECT_FALSE(std::filesystem::exists(last_file));
}

// The items a panel did not take: the first one (as when Ayatana never registers it) is made
// again and then shows with its menu; one the panel never takes is made again only so often.
TEST_F(TrayOnABus, AnItemThePanelDidNotTakeIsMadeAgainAndShowsWithItsMenu) {
  log::CaptureLogs logs;
  watcher_.refuse_registrations(1);
  Calls calls;
  auto tray = make_tray(calls);
  const auto item = watcher_.wait_for_item();
  EXPECT_EQ(watcher_.registrations_asked(), 2);
  EXPECT_NE(logs.text().find("WARN brimvale_desk_lib: tray item not registered with the panel in time; making it "
                             "again wait_s=4 remake=1 of=3"),
            std::string::npos)
      << logs.text();

  const auto props = watcher_.properties(item);
  EXPECT_EQ(props.id, "brimvale-desk-tray");
  EXPECT_EQ(props.title, "Brimvale Host");
  EXPECT_EQ(props.status, "Active");
  EXPECT_EQ(shown_icon(props).pixels, sample_icon().pixels);
  std::map<std::string, std::int32_t> ids;
  for (const auto& entry : watcher_.menu(item)) {
    if (entry.visible) ids[entry.label] = entry.id;
  }
  ASSERT_EQ(ids.size(), 3u);
  watcher_.click_menu_item(item, ids.at("Hide"));
  testing::pump_until([&] { return calls.hide == 1; });
  watcher_.secondary_activate(item);
  testing::pump_until([&] { return calls.toggle == 1; });
  EXPECT_EQ(calls, (Calls{0, 1, 0, 1}));

  // A change after the remake reaches the panel.
  tray->set_tooltip("Brimvale Host \u2014 viewer connected");
  watcher_.wait_for_properties(item, [](const NotifierItemProperties& p) {
    return p.title == "Brimvale Host \u2014 viewer connected";
  });
  // On a loaded machine the remade item can meet Ayatana's own race (the panel's name seen before
  // the item's bus connection) and be made again once more; it is registered all the same.
  EXPECT_NE(logs.text().find("INFO brimvale_desk_lib: tray item registered with the panel after being made again "
                             "remakes="),
            std::string::npos)
      << logs.text();
}

TEST_F(TrayOnABus, AnItemThePanelNeverTakesIsMadeAgainABoundedNumberOfTimes) {
  log::CaptureLogs logs;
  watcher_.refuse_registrations(1000);
  Calls calls;
  auto tray = make_tray(calls);
  const std::string gave_up = "WARN brimvale_desk_lib: tray item still not registered with the panel; giving up";
  // Every remake waits kTrayRegistrationWait; the bound leaves room for a loaded machine.
  const auto deadline = std::chrono::steady_clock::now() + kTrayRegistrationWait * (kTrayRemakes + 1) * 3;
  // A ticking source wakes the loop, so that the deadline is seen even when nothing else runs.
  const guint ticker = g_timeout_add(100, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  while (logs.text().find(gave_up) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    g_main_context_iteration(nullptr, TRUE);
  }
  g_source_remove(ticker);
  ASSERT_NE(logs.text().find(gave_up), std::string::npos) << logs.text();
  // Each item asks once, unless the indicator lost the race with its own bus connection and
  // never asked: the number stays bounded either way.
  EXPECT_LE(watcher_.registrations_asked(), 1 + kTrayRemakes);
  EXPECT_GE(watcher_.registrations_asked(), kTrayRemakes);
  EXPECT_TRUE(watcher_.items().empty());
  for (int remake = 1; remake <= kTrayRemakes; ++remake) {
    EXPECT_NE(logs.text().find("making it again wait_s=4 remake=" + std::to_string(remake) + " of=3"),
              std::string::npos)
        << remake << "\n"
        << logs.text();
  }
  // The tray stays usable and goes cleanly.
  tray->set_tooltip("Brimvale Host \u2014 viewer connected");
  tray.reset();
  EXPECT_EQ(calls, Calls{});
}

TEST_F(TrayOnABus, RefusesBadIconsIdsAndForeignFolders) {
  Calls calls;
  EXPECT_THROW(make_tray(calls, RgbaImage{2, 2, std::vector<std::uint8_t>(15)}), Error);
  EXPECT_THROW(make_tray(calls, RgbaImage{0, 0, {}}), Error);
  EXPECT_THROW(Tray::create("../escape", sample_icon(), "Brimvale Host", counting(calls), dir_.path() / "tray"),
               Error);
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "escape-1.png"));

  // A wider folder of our own is narrowed.
  std::filesystem::create_directory(dir_.path() / "wide");
  ::chmod((dir_.path() / "wide").c_str(), 0777);
  auto tray = Tray::create(kTrayId, sample_icon(), "Brimvale Host", counting(calls), dir_.path() / "wide");
  struct stat st {};
  ASSERT_EQ(::stat((dir_.path() / "wide").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Missing parents are made.
  auto deep = Tray::create("deep-tray", sample_icon(), "Brimvale Host", counting(calls), dir_.path() / "a/b/tray");
  ASSERT_EQ(::stat((dir_.path() / "a/b/tray").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  if (!testing::can_act_as_other_account()) GTEST_SKIP() << "needs root to make a folder of another account";
  std::filesystem::create_directory(dir_.path() / "foreign");
  ASSERT_EQ(::chown((dir_.path() / "foreign").c_str(), testing::kOtherAccountUid, testing::kOtherAccountGid), 0);
  try {
    Tray::create("other-tray", sample_icon(), "Brimvale Host", counting(calls), dir_.path() / "foreign");
    ADD_FAILURE() << "a folder of another account was used";
  } catch (const Error& e) {
    EXPECT_NE(describe(e).find("belongs to another account"), std::string::npos) << describe(e);
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir_.path() / "foreign"));
}

}  // namespace
}  // namespace brimvale::desk::shell
