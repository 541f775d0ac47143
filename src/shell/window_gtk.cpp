// The desktop window: one GTK window whose WebKitGTK view loads the loopback page.
// GTK runs on the thread that calls the module's run (the process's first thread).
// Built as the window module (see window_module.h): it includes no other part of the
// program and reaches it only through the host it is given.
#include "base/core/core.h"
#include "shell/window_module.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace tw::shell {

namespace {

// Kept apart from the host, which lives only as long as the run: the tabs' context may
// still log while GTK winds down.
void (*g_log)(std::string_view, std::string_view) = nullptr;

void log_line(std::string_view tag, std::string_view message) {
  if (g_log) g_log(tag, message);
}

// Every web process runs in WebKit's sandbox, unless the program found it cannot start here.
bool g_sandboxed = false;

// Set on a context before it starts its first web process.
void sandbox(WebKitWebContext* context) {
  if (g_sandboxed) webkit_web_context_set_sandbox_enabled(context, TRUE);
}

GtkWidget* g_window = nullptr;
// Holds the main view with the child web views laid over it.
GtkWidget* g_overlay = nullptr;

// Runs `f` on GTK's thread; window requests from io threads must not touch GTK directly.
void on_gtk_thread(std::function<void()> f) {
  auto* boxed = new std::function<void()>(std::move(f));
  g_idle_add(
      [](gpointer data) -> gboolean {
        std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(data));
        (*fn)();
        return G_SOURCE_REMOVE;
      },
      boxed);
}

// Runs `f` on GTK's thread and waits for its answer; nothing when GTK does not get to it
// in time (a command must not hold the dispatcher for ever).
template <class T>
std::optional<T> ask_gtk(std::function<T()> f, std::chrono::milliseconds limit = std::chrono::seconds(3)) {
  auto answer = std::make_shared<std::promise<T>>();
  auto result = answer->get_future();
  on_gtk_thread([answer, f = std::move(f)] { answer->set_value(f()); });
  if (result.wait_for(limit) != std::future_status::ready) return std::nullopt;
  return result.get();
}

// The browser tabs' web views, by label; touched on GTK's thread only.
std::map<std::string, GtkWidget*>& child_views() {
  static std::map<std::string, GtkWidget*> views;
  return views;
}

// Pages in the tabs are other people's sites: they share no cookies, storage or cache with
// the main page (nor with the disk), and the main page's secret never reaches them.
// A page in a tab could otherwise save whatever it likes without asking, under a name of
// its choosing; the tabs are for looking at pages, so their downloads are refused.
WebKitWebContext* child_context() {
  static WebKitWebContext* context = [] {
    WebKitWebContext* c = webkit_web_context_new_ephemeral();
    sandbox(c);
    g_signal_connect(c, "download-started", G_CALLBACK(+[](WebKitWebContext*, WebKitDownload* download, gpointer) {
                       log_line("[browser]", "a tab's download was refused");
                       webkit_download_cancel(download);
                     }),
                     nullptr);
    return c;
  }();
  return context;
}

// The main page is one local single-page app that never navigates away from itself: it
// needs no page cache and no memory cache sized for browsing. Its URL holds the launch
// secret, so nothing of it may reach a disk cache or history either: the context is
// ephemeral.
//
// WebKit's own memory check measures the web process by reading all of /proc/self/smaps,
// which for a page of this size costs tens of milliseconds each time: checked every few
// seconds, it was most of what an idle window spent. It acts only well above the page's
// working size (which stays under a third of the limit) and looks rarely; caches are trimmed
// instead when the user leaves the window (see trim_caches), and WebKit still answers the
// system's own memory pressure at once.
WebKitWebContext* main_context() {
  WebKitMemoryPressureSettings* pressure = webkit_memory_pressure_settings_new();
  // MB. The strict threshold goes first: each must stay above the conservative one when set.
  webkit_memory_pressure_settings_set_memory_limit(pressure, 1024);
  webkit_memory_pressure_settings_set_strict_threshold(pressure, 0.6);
  webkit_memory_pressure_settings_set_conservative_threshold(pressure, 0.3);
  webkit_memory_pressure_settings_set_poll_interval(pressure, 600.0);
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new_ephemeral();
  auto* context = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data,
                                                  "memory-pressure-settings", pressure, nullptr));
  g_object_unref(data);
  webkit_memory_pressure_settings_free(pressure);
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  sandbox(context);
  return context;
}

// Empties the main page's memory cache when the user leaves the window (it loses the focus or
// is minimised) and when the page has loaded: moments when nothing on screen needs it. At most
// once a minute, so switching windows back and forth costs nothing.
void trim_caches(WebKitWebView* view) {
  static gint64 last_us = 0;
  const gint64 now = g_get_monotonic_time();
  if (last_us != 0 && now - last_us < 60 * G_USEC_PER_SEC) return;
  last_us = now;
  WebKitWebsiteDataManager* data = webkit_web_context_get_website_data_manager(webkit_web_view_get_context(view));
  webkit_website_data_manager_clear(data, WEBKIT_WEBSITE_DATA_MEMORY_CACHE, 0, nullptr, nullptr, nullptr);
}

gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer view) {
  trim_caches(WEBKIT_WEB_VIEW(view));
  return FALSE;
}

gboolean on_state_for_trim(GtkWidget*, GdkEventWindowState* e, gpointer view) {
  if ((e->changed_mask & GDK_WINDOW_STATE_ICONIFIED) && (e->new_window_state & GDK_WINDOW_STATE_ICONIFIED))
    trim_caches(WEBKIT_WEB_VIEW(view));
  return FALSE;
}

// The page is text and a few panes: drawn in software, it needs none of the GL stack's
// buffers and shader compilers, which doubled the web process (and under a display
// without a GPU they are software anyway).
void settle_main_view(WebKitWebView* view) {
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_page_cache(settings, FALSE);
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
}

// A JavaScript string literal of `text`, with quotes, backslashes, control characters and
// angle brackets written as \u escapes.
std::string js_string(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c < 0x20 || c == '"' || c == '\\' || c == '<' || c == '>' || c == 0x7f) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", c);
      out += esc;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// The page says once that its web content runs without WebKit's sandbox: the reason waits
// for it in a global set before any of its own scripts run.
void tell_page_sandbox_off(WebKitWebView* view, const std::string& why) {
  const std::string source = "window.tarnwheelWebSandboxOff = " + js_string(why) + ";";
  WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(view), script);
  webkit_user_script_unref(script);
}

int logical(double v) { return std::isfinite(v) && v > 0 ? static_cast<int>(std::lround(std::min(v, 1e6))) : 0; }

class GtkChildViews : public dispatch::ChildWebViews {
 public:
  using Error = std::optional<std::string>;

  bool exists(const std::string& label) override {
    return ask_gtk<bool>([label] { return child_views().count(label) > 0; }).value_or(false);
  }
  Error create(const std::string& label, const std::string& url, double x, double y, double width,
               double height) override {
    return answer(ask_gtk<Error>([=]() -> Error {
      if (!g_overlay) return std::string("the window is closed");
      if (child_views().count(label)) return "a web view labelled " + label + " already exists";
      GtkWidget* view = webkit_web_view_new_with_context(child_context());
      WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view));
      webkit_settings_set_enable_developer_extras(settings, TRUE);
      webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
      gtk_widget_set_halign(view, GTK_ALIGN_START);
      gtk_widget_set_valign(view, GTK_ALIGN_START);
      gtk_widget_set_margin_start(view, logical(x));
      gtk_widget_set_margin_top(view, logical(y));
      gtk_widget_set_size_request(view, logical(width), logical(height));
      gtk_overlay_add_overlay(GTK_OVERLAY(g_overlay), view);
      gtk_widget_set_visible(view, logical(width) > 0 && logical(height) > 0);
      child_views()[label] = view;
      webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), url.c_str());
      return std::nullopt;
    }));
  }
  Error eval(const std::string& label, const std::string& script) override {
    return with_view(label, [script](GtkWidget* view) {
      webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(view), script.data(), static_cast<gssize>(script.size()),
                                          nullptr, nullptr, nullptr, nullptr, nullptr);
    });
  }
  Error navigate(const std::string& label, const std::string& url) override {
    return with_view(label, [url](GtkWidget* view) { webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), url.c_str()); });
  }
  std::optional<std::string> url(const std::string& label) override {
    auto got = ask_gtk<std::optional<std::string>>([label]() -> std::optional<std::string> {
      auto it = child_views().find(label);
      if (it == child_views().end()) return std::nullopt;
      const gchar* uri = webkit_web_view_get_uri(WEBKIT_WEB_VIEW(it->second));
      return std::string(uri ? uri : "");
    });
    if (!got) throw std::runtime_error("the window did not answer");
    return *got;
  }
  Error set_position(const std::string& label, double x, double y) override {
    return with_view(label, [x, y](GtkWidget* view) {
      gtk_widget_set_margin_start(view, logical(x));
      gtk_widget_set_margin_top(view, logical(y));
    });
  }
  Error set_size(const std::string& label, double width, double height) override {
    return with_view(label, [width, height](GtkWidget* view) {
      // A view of no size is hidden: GTK would still give it its minimum.
      if (logical(width) == 0 || logical(height) == 0) {
        gtk_widget_hide(view);
        return;
      }
      gtk_widget_set_size_request(view, logical(width), logical(height));
      gtk_widget_show(view);
    });
  }
  Error open_devtools(const std::string& label) override {
    return with_view(label, [](GtkWidget* view) {
      webkit_web_inspector_show(webkit_web_view_get_inspector(WEBKIT_WEB_VIEW(view)));
    });
  }
  Error close(const std::string& label) override {
    return answer(ask_gtk<Error>([label]() -> Error {
      auto it = child_views().find(label);
      if (it == child_views().end()) return "no web view labelled " + label;
      GtkWidget* view = it->second;
      child_views().erase(it);
      gtk_widget_destroy(view);
      return std::nullopt;
    }));
  }

 private:
  static Error answer(std::optional<Error> got) {
    if (!got) return std::string("the window did not answer");
    return *got;
  }
  static Error with_view(const std::string& label, std::function<void(GtkWidget*)> op) {
    return answer(ask_gtk<Error>([label, op = std::move(op)]() -> Error {
      auto it = child_views().find(label);
      if (it == child_views().end()) return "no web view labelled " + label;
      op(it->second);
      return std::nullopt;
    }));
  }
};

class GtkWindowControl : public dispatch::WindowControl {
 public:
  bool has_main_window() const override { return g_window != nullptr; }
  void minimize() override {
    on_gtk_thread([] {
      if (g_window) gtk_window_iconify(GTK_WINDOW(g_window));
    });
  }
  void toggle_maximize() override {
    on_gtk_thread([] {
      if (!g_window) return;
      if (gtk_window_is_maximized(GTK_WINDOW(g_window))) gtk_window_unmaximize(GTK_WINDOW(g_window));
      else gtk_window_maximize(GTK_WINDOW(g_window));
    });
  }
  void close() override {
    on_gtk_thread([] {
      if (g_window) gtk_window_close(GTK_WINDOW(g_window));
    });
  }
  void start_dragging() override {
    on_gtk_thread([] {
      if (!g_window) return;
      GdkDisplay* display = gdk_display_get_default();
      GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
      GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
      if (!pointer) return;
      gint x = 0, y = 0;
      gdk_device_get_position(pointer, nullptr, &x, &y);
      gtk_window_begin_move_drag(GTK_WINDOW(g_window), 1, x, y, GDK_CURRENT_TIME);
    });
  }
  void request_attention(bool on) override {
    on_gtk_thread([on] {
      if (g_window) gtk_window_set_urgency_hint(GTK_WINDOW(g_window), on);
    });
  }
  bool clipboard_has_files() override {
    if (!g_window) return false;
    auto answer = std::make_shared<std::promise<bool>>();
    auto result = answer->get_future();
    on_gtk_thread([answer] {
      GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
      GdkAtom uri_list = gdk_atom_intern_static_string("text/uri-list");
      answer->set_value(clipboard != nullptr && gtk_clipboard_wait_is_target_available(clipboard, uri_list));
    });
    // The clipboard's owner may never answer; a question about a paste offer must not
    // hold the dispatcher.
    if (result.wait_for(std::chrono::seconds(2)) != std::future_status::ready) return false;
    return result.get();
  }
  std::optional<ClipboardFileTexts> clipboard_file_texts() override {
    if (!g_window) return std::nullopt;
    auto answer = std::make_shared<std::promise<ClipboardFileTexts>>();
    auto result = answer->get_future();
    on_gtk_thread([answer] {
      ClipboardFileTexts texts;
      GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
      auto read = [&](const char* target) -> std::optional<std::string> {
        if (!clipboard) return std::nullopt;
        GtkSelectionData* data = gtk_clipboard_wait_for_contents(clipboard, gdk_atom_intern(target, FALSE));
        if (!data) return std::nullopt;
        std::optional<std::string> out;
        int len = gtk_selection_data_get_length(data);
        const guchar* bytes = gtk_selection_data_get_data(data);
        if (len >= 0 && bytes) out = std::string(reinterpret_cast<const char*>(bytes), static_cast<size_t>(len));
        gtk_selection_data_free(data);
        return out;
      };
      texts.gnome_copied = read("x-special/gnome-copied-files");
      texts.uri_list = read("text/uri-list");
      answer->set_value(std::move(texts));
    });
    if (result.wait_for(std::chrono::seconds(3)) != std::future_status::ready) return std::nullopt;
    return result.get();
  }
  bool set_clipboard_file_texts(std::string uri_list, std::string gnome_copied) override {
    if (!g_window) return false;
    auto answer = std::make_shared<std::promise<bool>>();
    auto result = answer->get_future();
    on_gtk_thread([answer, uri_list = std::move(uri_list), gnome = std::move(gnome_copied)] {
      GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
      if (!clipboard) {
        answer->set_value(false);
        return;
      }
      if (uri_list.empty()) {
        gtk_clipboard_clear(clipboard);
        answer->set_value(true);
        return;
      }
      // Owned by the clipboard until another owner takes it (the clear callback frees it).
      auto* held = new std::pair<std::string, std::string>(uri_list, gnome);
      static const GtkTargetEntry targets[] = {
          {const_cast<gchar*>("x-special/gnome-copied-files"), 0, 0},
          {const_cast<gchar*>("text/uri-list"), 0, 1},
      };
      gboolean ok = gtk_clipboard_set_with_data(
          clipboard, targets, 2,
          [](GtkClipboard*, GtkSelectionData* sel, guint info, gpointer data) {
            auto* h = static_cast<std::pair<std::string, std::string>*>(data);
            const std::string& text = info == 0 ? h->second : h->first;
            gtk_selection_data_set(sel, gtk_selection_data_get_target(sel), 8,
                                   reinterpret_cast<const guchar*>(text.data()), static_cast<gint>(text.size()));
          },
          [](GtkClipboard*, gpointer data) { delete static_cast<std::pair<std::string, std::string>*>(data); }, held);
      if (!ok) delete held;
      answer->set_value(ok);
    });
    if (result.wait_for(std::chrono::seconds(3)) != std::future_status::ready) return false;
    return result.get();
  }
  bool pick_paths(const DialogRequest& request, std::function<void(std::vector<std::string>)> done) override {
    on_gtk_thread([request, done] {
      GtkFileChooserAction action = request.save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                    : request.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                        : GTK_FILE_CHOOSER_ACTION_OPEN;
      GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
          request.title.empty() ? nullptr : request.title.c_str(), g_window ? GTK_WINDOW(g_window) : nullptr,
          action, nullptr, nullptr);
      GtkFileChooser* fc = GTK_FILE_CHOOSER(chooser);
      gtk_file_chooser_set_select_multiple(fc, request.multiple && !request.save);
      if (!request.default_path.empty()) gtk_file_chooser_set_current_folder(fc, request.default_path.c_str());
      std::vector<std::string> chosen;
      if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(chooser)) == GTK_RESPONSE_ACCEPT) {
        GSList* files = gtk_file_chooser_get_filenames(fc);
        for (GSList* f = files; f; f = f->next) {
          chosen.emplace_back(static_cast<char*>(f->data));
          g_free(f->data);
        }
        g_slist_free(files);
      }
      g_object_unref(chooser);
      done(std::move(chosen));
    });
    return true;
  }
  dispatch::ChildWebViews* child_web_views() override { return &children_; }
  void raise_main_window() override {
    // Window requests go to GTK's own thread; failures there are ignored.
    g_idle_add(
        [](gpointer) -> gboolean {
          if (g_window) {
            gtk_window_deiconify(GTK_WINDOW(g_window));
            gtk_widget_show(g_window);
            gtk_window_present(GTK_WINDOW(g_window));
          }
          return G_SOURCE_REMOVE;
        },
        nullptr);
  }

 private:
  GtkChildViews children_;
};

// The window's size and maximised state between runs, in a small key file of its own. The
// size kept is the last one the window had while neither maximised nor full screen, so that
// leaving a maximised start returns to it.
struct Geometry {
  int width = 1280;
  int height = 800;
  bool maximized = false;
};

struct GeometryKeeper {
  std::string path;          // empty: nothing is kept
  Geometry now;              // as the window has it, updated from its events
  guint pending = 0;         // a save waiting for the window to hold still
} g_geometry;

constexpr int kMinWidth = 720;
constexpr int kMinHeight = 480;

Geometry read_geometry(const std::string& path) {
  Geometry g;
  if (path.empty()) return g;
  GKeyFile* file = g_key_file_new();
  if (g_key_file_load_from_file(file, path.c_str(), G_KEY_FILE_NONE, nullptr)) {
    GError* error = nullptr;
    int w = g_key_file_get_integer(file, "window", "width", &error);
    if (!error) {
      int h = g_key_file_get_integer(file, "window", "height", &error);
      // A size that is not one (a hand edit, a cut-off write) leaves the default.
      if (!error && w >= kMinWidth && h >= kMinHeight && w <= 100000 && h <= 100000) {
        g.width = w;
        g.height = h;
      }
    }
    if (error) g_clear_error(&error);
    g.maximized = g_key_file_get_boolean(file, "window", "maximized", nullptr);
  }
  g_key_file_free(file);
  return g;
}

// Written whole to a sibling and renamed over the old file (GLib's way of setting contents),
// readable by the user only.
void write_geometry() {
  if (g_geometry.path.empty()) return;
  GKeyFile* file = g_key_file_new();
  g_key_file_set_integer(file, "window", "width", g_geometry.now.width);
  g_key_file_set_integer(file, "window", "height", g_geometry.now.height);
  g_key_file_set_boolean(file, "window", "maximized", g_geometry.now.maximized);
  gsize length = 0;
  gchar* text = g_key_file_to_data(file, &length, nullptr);
  gchar* folder = g_path_get_dirname(g_geometry.path.c_str());
  GError* error = nullptr;
  if (g_mkdir_with_parents(folder, 0700) != 0 ||
      !g_file_set_contents_full(g_geometry.path.c_str(), text, static_cast<gssize>(length),
                                G_FILE_SET_CONTENTS_CONSISTENT, 0600, &error)) {
    log_line("[window]", std::string("keeping the window's size failed: ") + (error ? error->message : folder));
  }
  if (error) g_error_free(error);
  g_free(folder);
  g_free(text);
  g_key_file_free(file);
}

// Saved once the window has held still for a second: a drag resizes it many times a second.
void schedule_geometry_save() {
  if (g_geometry.path.empty() || g_geometry.pending != 0) return;
  g_geometry.pending = g_timeout_add_seconds(1, [](gpointer) -> gboolean {
    g_geometry.pending = 0;
    write_geometry();
    return G_SOURCE_REMOVE;
  }, nullptr);
}

// The kept size, within the screen's work area as it is now (a smaller screen, or a panel the
// earlier one did not have, would put the window's bottom out of reach).
Geometry fit_to_screen(Geometry g, GtkWindow* window) {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  GdkMonitor* monitor = display ? gdk_display_get_primary_monitor(display) : nullptr;
  if (!monitor && display && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return g;
  GdkRectangle area{};
  gdk_monitor_get_workarea(monitor, &area);
  if (area.width >= kMinWidth) g.width = std::min(g.width, area.width);
  if (area.height >= kMinHeight) g.height = std::min(g.height, area.height);
  return g;
}

gboolean on_configure(GtkWidget* w, GdkEvent*, gpointer) {
  GdkWindow* gdk = gtk_widget_get_window(w);
  const GdkWindowState state = gdk ? gdk_window_get_state(gdk) : GdkWindowState(0);
  if (state & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN | GDK_WINDOW_STATE_TILED)) return FALSE;
  int width = 0;
  int height = 0;
  gtk_window_get_size(GTK_WINDOW(w), &width, &height);
  if (width < kMinWidth || height < kMinHeight) return FALSE;
  if (width == g_geometry.now.width && height == g_geometry.now.height) return FALSE;
  g_geometry.now.width = width;
  g_geometry.now.height = height;
  schedule_geometry_save();
  return FALSE;
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState* e, gpointer) {
  if (!(e->changed_mask & GDK_WINDOW_STATE_MAXIMIZED)) return FALSE;
  g_geometry.now.maximized = (e->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  schedule_geometry_save();
  return FALSE;
}

void follow_geometry(GtkWidget* window) {
  g_signal_connect(window, "configure-event", G_CALLBACK(on_configure), nullptr);
  g_signal_connect(window, "window-state-event", G_CALLBACK(on_window_state), nullptr);
}

// The window's icon is the packaged logo of the front end. Neither failure stops the
// window from opening.
void set_window_icon(GtkWindow* window, std::string_view logo) {
  if (logo.empty()) {
    log_line("[icon]", "load icon.ico failed: the logo is not packaged");
    return;
  }
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  GError* error = nullptr;
  const auto* bytes = reinterpret_cast<const guchar*>(logo.data());
  const bool decoded = gdk_pixbuf_loader_write(loader, bytes, logo.size(), &error) &&
                       gdk_pixbuf_loader_close(loader, &error);
  GdkPixbuf* pixbuf = decoded ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  if (!pixbuf) {
    log_line("[icon]", std::string("load icon.ico failed: ") + (error ? error->message : "no image"));
    if (error) g_error_free(error);
    if (!decoded) gdk_pixbuf_loader_close(loader, nullptr);
    g_object_unref(loader);
    return;
  }
  gtk_window_set_icon(window, pixbuf);
  if (gtk_window_get_icon(window) != pixbuf) log_line("[icon]", "window.set_icon failed: the window kept no icon");
  g_object_unref(loader);
}

bool run_window(const window_module::Host& host) {
  g_log = host.log;
  g_sandboxed = !host.web_sandbox_problem;
  if (!gtk_init_check(nullptr, nullptr)) return false;
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "TarnWheel");
  g_geometry.path = host.state_file;
  g_geometry.now = fit_to_screen(read_geometry(host.state_file), GTK_WINDOW(window));
  gtk_window_set_default_size(GTK_WINDOW(window), g_geometry.now.width, g_geometry.now.height);
  if (g_geometry.now.maximized) gtk_window_maximize(GTK_WINDOW(window));
  GdkGeometry geometry{};
  geometry.min_width = kMinWidth;
  geometry.min_height = kMinHeight;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
  // One set of window controls: the page draws its own title bar with its buttons, so the
  // window manager is asked for none. An empty title bar of GTK's own keeps the frame drawn
  // by GTK, with its resize edges, where the manager would have drawn a second title bar.
  GtkWidget* no_title_bar = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
  gtk_widget_set_no_show_all(no_title_bar, TRUE);
  gtk_window_set_titlebar(GTK_WINDOW(window), no_title_bar);
  // Without a compositor GTK would draw that frame as a light line around a dark band of a few
  // pixels, a frame of its own around the page's: none, so the window is the page's size. (With
  // a compositor the frame is an invisible shadow whose margin takes the edge drags.)
  GtkCssProvider* frame_css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(
      frame_css, "window#main.solid-csd decoration { border: none; box-shadow: none; margin: 0; padding: 0; }", -1,
      nullptr);
  gtk_style_context_add_provider_for_screen(gtk_widget_get_screen(window), GTK_STYLE_PROVIDER(frame_css),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(frame_css);
  follow_geometry(window);
  gtk_widget_set_name(window, "main");
  set_window_icon(GTK_WINDOW(window), host.logo_png);

  // The page's URL holds the launch secret: WebKit's default context would keep it in its
  // disk cache and history, readable by other users and outliving the program.
  GtkWidget* view = webkit_web_view_new_with_context(main_context());
  settle_main_view(WEBKIT_WEB_VIEW(view));
  if (host.web_sandbox_problem) tell_page_sandbox_off(WEBKIT_WEB_VIEW(view), *host.web_sandbox_problem);
  if (host.on_view_made) host.on_view_made();
  GtkWidget* overlay = gtk_overlay_new();
  gtk_container_add(GTK_CONTAINER(overlay), view);
  gtk_container_add(GTK_CONTAINER(window), overlay);
  g_overlay = overlay;
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) {
                     // The size as it is when the window goes, whatever a pending save would write.
                     if (g_geometry.pending != 0) g_source_remove(g_geometry.pending);
                     g_geometry.pending = 0;
                     write_geometry();
                     g_window = nullptr;
                     g_overlay = nullptr;
                     child_views().clear();
                     gtk_main_quit();
                   }),
                   nullptr);
  // The browser tabs belong to the page that made them: a reload of the main page forgets
  // its tabs, so their views go with it instead of covering the new page.
  // The first load is the page itself starting, which may come after a tab was made.
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer) {
                     static bool shown_once = false;
                     if (event == WEBKIT_LOAD_COMMITTED) shown_once = true;
                     if (event != WEBKIT_LOAD_STARTED || !shown_once) return;
                     shown_once = false;
                     auto views = std::move(child_views());
                     child_views().clear();
                     for (auto& [label, child] : views) gtk_widget_destroy(child);
                   }),
                   nullptr);
  g_signal_connect(window, "focus-out-event", G_CALLBACK(on_focus_out), view);
  g_signal_connect(window, "window-state-event", G_CALLBACK(on_state_for_trim), view);
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent event, gpointer) {
                     if (event == WEBKIT_LOAD_FINISHED) trim_caches(v);
                   }),
                   nullptr);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), host.url.c_str());
  gtk_widget_show_all(window);
  g_window = window;

  static GtkWindowControl control;
  if (host.on_ready) host.on_ready(control);
  gtk_main();
  return true;
}

void quit_window() {
  g_idle_add(
      [](gpointer) -> gboolean {
        if (g_window) gtk_widget_destroy(g_window);
        else gtk_main_quit();
        return G_SOURCE_REMOVE;
      },
      nullptr);
}

}  // namespace
}  // namespace tw::shell

extern "C" __attribute__((visibility("default"))) bool tw_window_module_run(
    const tw::shell::window_module::Host& host) {
  return tw::shell::run_window(host);
}

extern "C" __attribute__((visibility("default"))) void tw_window_module_quit() { tw::shell::quit_window(); }
