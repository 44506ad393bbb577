#include "shell/window_host.hpp"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <cmath>
#include <fmt/format.h>

#include "brimvale/base/error.hpp"
#include "brimvale/base/json.hpp"
#include "brimvale/logging/logging.hpp"
#include "shell/shell_log.hpp"
#include "shell/asset_server.hpp"

namespace brimvale::desk {
namespace {

constexpr const char* kInvokeHandler = "brimvaleInvoke";
constexpr const char* kWindowHandler = "brimvaleWindow";
constexpr const char* kOpenUrlHandler = "brimvaleOpenUrl";

// Answers travel to the page as one string: "1" + JSON resolves, "0" + JSON rejects.
std::string resolved(std::string_view json) { return "1" + std::string(json); }
std::string rejected_text(std::string_view text) { return "0" + json::to_json(std::string(text)); }

struct GFreeDeleter {
  void operator()(gchar* p) const { g_free(p); }
};
using GText = std::unique_ptr<gchar, GFreeDeleter>;

std::optional<std::string> string_property(JSCValue* value, const char* name) {
  if (!jsc_value_is_object(value)) return std::nullopt;
  JSCValue* property = jsc_value_object_get_property(value, name);
  std::optional<std::string> out;
  if (property != nullptr && jsc_value_is_string(property)) out = GText(jsc_value_to_string(property)).get();
  if (property != nullptr) g_object_unref(property);
  return out;
}

}  // namespace

bool openable_url(std::string_view url) {
  GUri* parsed = g_uri_parse(std::string(url).c_str(), G_URI_FLAGS_NONE, nullptr);
  if (parsed == nullptr) return false;
  const std::string scheme = GText(g_ascii_strdown(g_uri_get_scheme(parsed), -1)).get();
  const char* host = g_uri_get_host(parsed);
  bool ok = false;
  if (scheme == "http" || scheme == "https") {
    ok = host != nullptr && *host != '\0';
  } else if (scheme == "mailto" || scheme == "tel") {
    ok = true;
  }
  g_uri_unref(parsed);
  return ok;
}

std::string bridge_script(std::string_view label, std::string_view app_version, BridgeAccess access) {
  std::string config;
  json::Writer out(config);
  out.begin_object();
  out.key("label");
  out.string(label);
  out.key("version");
  out.string(app_version);
  out.key("full");
  out.boolean(access == BridgeAccess::Full);
  out.key("handlers");
  out.begin_object();
  out.key("window");
  out.string(kWindowHandler);
  out.key("invoke");
  out.string(kInvokeHandler);
  out.key("openUrl");
  out.string(kOpenUrlHandler);
  out.end_object();
  out.end_object();
  // The script's last token closes its function expression; a line of its own keeps a final
  // comment from swallowing the call.
  return std::string(kDeskBridgeScript) + "\n(" + config + ", window);\n";
}

// A page's call waiting for its answer, which may come from any thread.
class ReplyResponder final : public CommandResponder {
 public:
  ReplyResponder(std::shared_ptr<MainThread> main, WebKitScriptMessageReply* reply, JSCContext* context)
      : main_(std::move(main)), reply_(webkit_script_message_reply_ref(reply)),
        context_(JSC_CONTEXT(g_object_ref(context))) {}
  ~ReplyResponder() override {
    main_->post([reply = reply_, context = context_] {
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
  }
  void resolve(std::string json) override { answer(resolved(json)); }
  void reject(std::string json) override { answer("0" + json); }

  static void answer_now(WebKitScriptMessageReply* reply, JSCContext* context, const std::string& text) {
    JSCValue* value = jsc_value_new_string(context, text.c_str());
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
  }

 private:
  void answer(std::string text) {
    main_->post([reply = webkit_script_message_reply_ref(reply_), context = JSC_CONTEXT(g_object_ref(context_)),
                 text = std::move(text)] {
      answer_now(reply, context, text);
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
  }
  std::shared_ptr<MainThread> main_;
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
};

struct WindowHost::Impl {
  WindowHost* owner = nullptr;
  std::shared_ptr<MainThread> main;
  Options options;
  std::string csp;
  WebKitWebContext* context = nullptr;
  JSCContext* values = nullptr;  // where answer strings are made; WebKit serialises them
  struct Window {
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    BridgeAccess access = BridgeAccess::Full;
  };
  std::map<std::string, Window, std::less<>> windows;

  // What a signal of one window's objects knows.
  struct Binding {
    Impl* impl;
    std::string label;
  };

  const Window* find(std::string_view label) const {
    const auto it = windows.find(label);
    return it == windows.end() ? nullptr : &it->second;
  }

  static void serve(WebKitURISchemeRequest* request, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    const char* path = webkit_uri_scheme_request_get_path(request);
    if (uri == nullptr || path == nullptr || !is_app_uri(uri)) {
      GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not on the app origin");
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    std::optional<ServedAsset> asset;
    try {
      asset = serve_asset(*impl->options.assets, path);
    } catch (const std::exception& e) {
      BV_LOG_WARN(kShellLogTarget, "asset could not be served", log::field("path", path), log::error_field("error", e));
    }
    if (!asset) {
      GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such asset");
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    const auto size = static_cast<gint64>(asset->bytes.size());
    GBytes* bytes = g_bytes_new(asset->bytes.data(), asset->bytes.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
    g_object_unref(stream);
    webkit_uri_scheme_response_set_content_type(response, asset->content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // These headers replace the response's own, its content type included: without it (and
    // with nosniff) a stylesheet is dropped.
    soup_message_headers_append(headers, "Content-Type", asset->content_type.c_str());
    soup_message_headers_append(headers, "Content-Security-Policy", impl->csp.c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
  }

  static gboolean on_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      WebKitURIRequest* request = webkit_navigation_action_get_request(action);
      const char* uri = webkit_uri_request_get_uri(request);
      if (uri == nullptr || !is_app_uri(uri)) {
        BV_LOG_WARN(kShellLogTarget, "navigation away from the app refused", log::field("uri", log::url_for_log(uri ? uri : "")));
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
    }
    return FALSE;
  }

  // Messages count only from a page of the app origin.
  static bool from_app(WebKitUserContentManager*, const Binding* binding) {
    const Window* w = binding->impl->find(binding->label);
    if (w == nullptr) return false;
    const char* uri = webkit_web_view_get_uri(w->view);
    return uri != nullptr && is_app_uri(uri);
  }

  static gboolean on_invoke(WebKitUserContentManager* manager, JSCValue* message, WebKitScriptMessageReply* reply,
                            gpointer data) {
    auto* binding = static_cast<Binding*>(data);
    Impl* impl = binding->impl;
    if (!from_app(manager, binding)) {
      ReplyResponder::answer_now(reply, impl->values, rejected_text("not on the app origin"));
      return TRUE;
    }
    const auto name = string_property(message, "cmd");
    const auto args = string_property(message, "args");
    if (!name || !args) {
      ReplyResponder::answer_now(reply, impl->values, rejected_text("malformed bridge call"));
      return TRUE;
    }
    auto responder = std::make_shared<ReplyResponder>(impl->main, reply, impl->values);
    if (!impl->owner->on_command_) {
      responder->reject(json::to_json(fmt::format("Command {} not found", *name)));
      return TRUE;
    }
    impl->owner->on_command_(binding->label, *name, *args, std::move(responder));
    return TRUE;
  }

  static gboolean on_window_request(WebKitUserContentManager* manager, JSCValue* message,
                                    WebKitScriptMessageReply* reply, gpointer data) {
    auto* binding = static_cast<Binding*>(data);
    Impl* impl = binding->impl;
    const std::string op = jsc_value_is_string(message) ? GText(jsc_value_to_string(message)).get() : "";
    if (!from_app(manager, binding) || (op != "hide" && op != "destroy")) {
      ReplyResponder::answer_now(reply, impl->values, rejected_text("unknown window request"));
      return TRUE;
    }
    ReplyResponder::answer_now(reply, impl->values, resolved("null"));
    // Not from inside the view's own signal: the view may be destroyed by it.
    impl->main->post([impl, label = binding->label, op] {
      if (op == "hide") {
        impl->owner->hide(label);
      } else {
        impl->owner->destroy(label);
      }
    });
    return TRUE;
  }

  static gboolean on_open_url(WebKitUserContentManager* manager, JSCValue* message, WebKitScriptMessageReply* reply,
                              gpointer data) {
    auto* binding = static_cast<Binding*>(data);
    Impl* impl = binding->impl;
    const std::string url = jsc_value_is_string(message) ? GText(jsc_value_to_string(message)).get() : "";
    if (!from_app(manager, binding)) {
      ReplyResponder::answer_now(reply, impl->values, rejected_text("not on the app origin"));
      return TRUE;
    }
    if (!openable_url(url)) {
      BV_LOG_WARN(kShellLogTarget, "openUrl refused", log::field("url", log::url_for_log(url)));
      ReplyResponder::answer_now(reply, impl->values,
                                 rejected_text("only http, https, mailto and tel links can be opened"));
      return TRUE;
    }
    try {
      if (!impl->owner->open_url_) throw Error("no link opener");
      impl->owner->open_url_(url);
      ReplyResponder::answer_now(reply, impl->values, resolved("null"));
    } catch (const std::exception& e) {
      ReplyResponder::answer_now(reply, impl->values, rejected_text(describe(e)));
    }
    return TRUE;
  }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* binding = static_cast<Binding*>(data);
    auto& on_close = binding->impl->owner->on_close_;
    return on_close && on_close(binding->label) ? TRUE : FALSE;
  }

  static void on_destroyed(GtkWidget* widget, gpointer data) {
    auto* binding = static_cast<Binding*>(data);
    auto& windows = binding->impl->windows;
    const auto it = windows.find(binding->label);
    if (it != windows.end() && it->second.window == widget) windows.erase(it);
  }

  static void free_binding(gpointer data, GClosure*) { delete static_cast<Binding*>(data); }
};

WindowHost::WindowHost(std::shared_ptr<MainThread> main, Options options) : impl_(std::make_unique<Impl>()) {
  if (options.assets == nullptr) throw Error("window host: no asset table");
  impl_->owner = this;
  impl_->main = std::move(main);
  impl_->options = std::move(options);
  impl_->csp = content_security_policy(*impl_->options.assets);
  const auto data = (impl_->options.data_dir / "data").string();
  const auto cache = (impl_->options.data_dir / "cache").string();
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  impl_->context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  webkit_web_context_register_uri_scheme(impl_->context, "brimvale", &Impl::serve, impl_.get(), nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl_->context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "brimvale");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "brimvale");
  impl_->values = jsc_context_new();
}

WindowHost::~WindowHost() {
  while (!impl_->windows.empty()) destroy(impl_->windows.begin()->first);
  g_object_unref(impl_->values);
  g_object_unref(impl_->context);
}

void WindowHost::create_window(const WindowSpec& spec) {
  if (exists(spec.label)) throw Error(fmt::format("a window labelled {} exists", spec.label));
  if (!spec.url.starts_with('/')) throw Error(fmt::format("not an app-relative URL: {}", spec.url));

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  const std::string script = bridge_script(spec.label, impl_->options.app_version, spec.bridge);
  WebKitUserScript* user_script = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, user_script);
  webkit_user_script_unref(user_script);
  auto connect_handler = [&](const char* name, GCallback callback) {
    webkit_user_content_manager_register_script_message_handler_with_reply(content, name, nullptr);
    const std::string signal = std::string("script-message-with-reply-received::") + name;
    g_signal_connect_data(content, signal.c_str(), callback, new Impl::Binding{impl_.get(), spec.label},
                          &Impl::free_binding, GConnectFlags{});
  };
  connect_handler(kWindowHandler, G_CALLBACK(&Impl::on_window_request));
  if (spec.bridge == BridgeAccess::Full) {
    connect_handler(kInvokeHandler, G_CALLBACK(&Impl::on_invoke));
    connect_handler(kOpenUrlHandler, G_CALLBACK(&Impl::on_open_url));
  }

  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl_->context,
                                            "user-content-manager", content, nullptr));
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  g_signal_connect(view, "decide-policy", G_CALLBACK(&Impl::on_policy), nullptr);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), spec.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), spec.width, spec.height);
  if (!spec.resizable) gtk_widget_set_size_request(GTK_WIDGET(view), spec.width, spec.height);
  if (spec.min_size) {
    GdkGeometry hints{};
    hints.min_width = spec.min_size->first;
    hints.min_height = spec.min_size->second;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  gtk_window_set_resizable(GTK_WINDOW(window), spec.resizable ? TRUE : FALSE);
  gtk_window_set_decorated(GTK_WINDOW(window), spec.decorations ? TRUE : FALSE);
  gtk_window_set_keep_above(GTK_WINDOW(window), spec.always_on_top ? TRUE : FALSE);
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window), spec.skip_taskbar ? TRUE : FALSE);
  gtk_window_set_skip_pager_hint(GTK_WINDOW(window), spec.skip_taskbar ? TRUE : FALSE);
  if (spec.position) {
    gtk_window_move(GTK_WINDOW(window), static_cast<int>(std::lround(spec.position->x)),
                    static_cast<int>(std::lround(spec.position->y)));
  }
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect_data(window, "delete-event", G_CALLBACK(&Impl::on_delete),
                        new Impl::Binding{impl_.get(), spec.label}, &Impl::free_binding, GConnectFlags{});
  g_signal_connect_data(window, "destroy", G_CALLBACK(&Impl::on_destroyed),
                        new Impl::Binding{impl_.get(), spec.label}, &Impl::free_binding, GConnectFlags{});
  impl_->windows.emplace(spec.label, Impl::Window{window, view, spec.bridge});

  const std::string uri = std::string(kAppOrigin) + spec.url;
  webkit_web_view_load_uri(view, uri.c_str());
  gtk_widget_show_all(window);
}

bool WindowHost::exists(std::string_view label) const { return impl_->find(label) != nullptr; }

bool WindowHost::show(std::string_view label) {
  const auto* w = impl_->find(label);
  if (w == nullptr) return false;
  gtk_widget_show(w->window);
  return true;
}

bool WindowHost::hide(std::string_view label) {
  const auto* w = impl_->find(label);
  if (w == nullptr) return false;
  gtk_widget_hide(w->window);
  return true;
}

bool WindowHost::focus(std::string_view label) {
  const auto* w = impl_->find(label);
  if (w == nullptr) return false;
  gtk_window_present(GTK_WINDOW(w->window));
  return true;
}

bool WindowHost::unminimize(std::string_view label) {
  const auto* w = impl_->find(label);
  if (w == nullptr) return false;
  gtk_window_deiconify(GTK_WINDOW(w->window));
  return true;
}

bool WindowHost::move(std::string_view label, LogicalPoint to) {
  const auto* w = impl_->find(label);
  if (w == nullptr) return false;
  gtk_window_move(GTK_WINDOW(w->window), static_cast<int>(std::lround(to.x)), static_cast<int>(std::lround(to.y)));
  return true;
}

bool WindowHost::destroy(std::string_view label) {
  const auto* w = impl_->find(label);
  if (w == nullptr) return false;
  GtkWidget* window = w->window;
  gtk_widget_destroy(window);  // its "destroy" handler forgets the label
  return true;
}

bool WindowHost::is_visible(std::string_view label) const {
  const auto* w = impl_->find(label);
  return w != nullptr && gtk_widget_get_visible(w->window) == TRUE;
}

std::optional<MonitorInfo> WindowHost::primary_monitor() const {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return std::nullopt;
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (monitor == nullptr) return std::nullopt;
  GdkRectangle area{};
  gdk_monitor_get_geometry(monitor, &area);
  const int scale = gdk_monitor_get_scale_factor(monitor);
  if (area.width <= 0 || area.height <= 0 || scale <= 0) return std::nullopt;
  return MonitorInfo{area.x * scale, area.y * scale, area.width * scale, area.height * scale, static_cast<double>(scale)};
}

void WindowHost::emit_all(std::string_view event, const std::string& payload) {
  static constexpr const char* kDeliver =
      "const deliver = window.__brimvaleDeskDeliver; if (typeof deliver === 'function') deliver(event, payload);";
  for (const auto& [label, w] : impl_->windows) {
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&args, "{sv}", "event", g_variant_new_string(std::string(event).c_str()));
    g_variant_builder_add(&args, "{sv}", "payload", g_variant_new_string(payload.c_str()));
    webkit_web_view_call_async_javascript_function(w.view, kDeliver, -1, g_variant_builder_end(&args), nullptr,
                                                   nullptr, nullptr, nullptr, nullptr);
  }
}

void WindowHost::call_page_function(std::string_view label, const std::string& body, PageResult done) {
  const auto* w = impl_->find(label);
  if (w == nullptr) {
    done(false, "no such window");
    return;
  }
  const std::string wrapped = "const run = async () => {" + body + "}; return JSON.stringify(await run());";
  auto* callback = new PageResult(std::move(done));
  webkit_web_view_call_async_javascript_function(
      w->view, wrapped.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<PageResult> report(static_cast<PageResult*>(data));
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (value == nullptr) {
          std::string text = error != nullptr ? error->message : "failed";
          if (error != nullptr) g_error_free(error);
          (*report)(false, text);
          return;
        }
        std::string text = jsc_value_is_string(value) ? GText(jsc_value_to_string(value)).get() : "undefined";
        g_object_unref(value);
        (*report)(true, text);
      },
      callback);
}

GtkWidget* WindowHost::native_window(std::string_view label) const {
  const auto* w = impl_->find(label);
  return w == nullptr ? nullptr : w->window;
}

}  // namespace brimvale::desk
