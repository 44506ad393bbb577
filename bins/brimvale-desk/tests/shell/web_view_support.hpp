#pragma once
// A real web view for the shell's tests: a private X server, GTK on the test's thread, the
// window host serving an asset folder, and the desk's command bridge behind it. The test's
// thread runs the GLib main loop while it waits for a page's answer.

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "asset_pack.hpp"
#include "main_loop_support.hpp"
#include "brimvale/runtime/runtime.hpp"
#include "brimvale/testing/temp_dir.hpp"
#include "brimvale/testing/xvfb.hpp"
#include "lib/desk_context.hpp"
#include "lib/dispatch.hpp"
#include "shell/window_host.hpp"

namespace brimvale::desk::testing {

// Saves what the window shows as a PNG; returns its size.
inline std::pair<int, int> save_window_png(GtkWidget* window, const std::filesystem::path& path) {
  GdkWindow* gdk = gtk_widget_get_window(window);
  if (gdk == nullptr) return {0, 0};
  const int w = gdk_window_get_width(gdk);
  const int h = gdk_window_get_height(gdk);
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(gdk, 0, 0, w, h);
  if (shot == nullptr) return {0, 0};
  gdk_pixbuf_save(shot, path.c_str(), "png", nullptr, nullptr);
  const std::pair size{gdk_pixbuf_get_width(shot), gdk_pixbuf_get_height(shot)};
  g_object_unref(shot);
  return size;
}

class WebViewTest : public ::testing::Test {
 protected:
  WebViewTest() {
    ::setenv("DISPLAY", xvfb_.name().c_str(), 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    if (gtk_init_check(nullptr, nullptr) == FALSE) throw std::runtime_error("gtk does not start on " + xvfb_.name());
    windows_ = std::make_shared<WindowHost>(
        main_, WindowHost::Options{&assets_.table(), temp_.path() / "webview", "9.9.9"});
    context_.app_state = std::make_shared<AppState>(DeskFolders{temp_.path() / "roaming", temp_.path() / "local"},
                                                    Persisted{});
    context_.session_state = std::make_shared<LastSessionEvent>();
    context_.executor = rt_.executor();
    context_.pool = &rt_.blocking_pool();
    windows_->set_command_handler([this](std::string_view, std::string_view name, std::string_view args,
                                         std::shared_ptr<CommandResponder> responder) {
      bridge_invoke(context_, name, args, std::move(responder));
    });
  }

  // A window of the host on `url`, once its page and bridge are there.
  void open(const std::string& label, const std::string& url, BridgeAccess access = BridgeAccess::Full) {
    WindowSpec spec;
    spec.label = label;
    spec.url = url;
    spec.title = "Test " + label;
    spec.width = 480;
    spec.height = 520;
    spec.bridge = access;
    windows_->create_window(spec);
    wait_for_page(label, "document.readyState === 'complete' && !!window.brimvaleDesk");
  }

  // The page function's answer: JSON.stringify of what `body` returns, or "error: …".
  std::string page(const std::string& label, const std::string& body) {
    std::optional<std::string> answer;
    windows_->call_page_function(label, body, [&](bool ok, std::string text) {
      answer = ok ? std::move(text) : "error: " + text;
    });
    run_main_until([&] { return answer.has_value(); });
    return answer.value_or("no answer");
  }

  // Runs the loop until the page's `condition` (a JS expression) holds.
  void wait_for_page(const std::string& label, const std::string& condition) {
    run_main_until([&] { return page(label, "return !!(" + condition + ");") == "true"; });
  }

  brimvale::testing::Xvfb xvfb_{1920, 1080};
  brimvale::testing::TempDir temp_{"brimvale-desk-shell"};
  std::shared_ptr<MainThread> main_ = std::make_shared<MainThread>();
  PackedAssets assets_ = PackedAssets::from_folder(BRIMVALE_DESK_FIXTURE_ASSETS);
  runtime::Runtime rt_{2};
  DeskContext context_;
  std::shared_ptr<WindowHost> windows_;
};

}  // namespace brimvale::desk::testing
