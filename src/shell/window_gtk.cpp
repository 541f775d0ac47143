// The desktop window: one GTK window whose WebKitGTK view loads the loopback page.
// GTK runs on the thread that calls the module's run (the process's first thread).
// Built as the window module (see window_module.h), with the main view's set-up
// (main_view.h): it includes no other part of the program and reaches it only through the
// host it is given.
#include "base/core/core.h"
#include "shell/main_view.h"
#include "shell/window_module.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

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

// The input method. GTK takes its input module when the first text field gets a window: the
// first module GTK_IM_MODULE names that is installed, else the gtk-im-module setting's, else
// the one made for the locale (XIM for Chinese, Japanese, Korean and Thai). A module whose
// server is not there is worse than none: XIM without one left the window unpainted, its
// background only, so a Chinese desktop without an input method showed nothing it could
// even be closed by. Such a module is traded, before any text field exists, for GTK's own,
// which composes keys without a server.
constexpr const char* kPlainInputModule = "gtk-im-context-simple";

enum class ImSource { kEnvironment, kSetting, kLocale };

struct ImChoice {
  std::string id;
  ImSource source;
};

// The input modules installed, by id, GTK's own included: the entries of the module menu.
std::set<std::string> installed_input_modules() {
  std::set<std::string> ids{kPlainInputModule};
  GtkIMContext* probe = gtk_im_multicontext_new();
  GtkWidget* menu = GTK_WIDGET(g_object_ref_sink(gtk_menu_new()));
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  gtk_im_multicontext_append_menuitems(GTK_IM_MULTICONTEXT(probe), GTK_MENU_SHELL(menu));
  G_GNUC_END_IGNORE_DEPRECATIONS
  GList* items = gtk_container_get_children(GTK_CONTAINER(menu));
  for (GList* i = items; i; i = i->next) {
    if (auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(i->data), "gtk-context-id")))
      ids.insert(id);
  }
  g_list_free(items);
  gtk_widget_destroy(menu);
  g_object_unref(menu);
  g_object_unref(probe);
  return ids;
}

std::optional<std::string> first_installed(const char* list,
                                           const std::set<std::string>& installed) {
  if (!list) return std::nullopt;
  std::string_view rest(list);
  while (!rest.empty()) {
    const size_t colon = rest.find(':');
    std::string one(rest.substr(0, colon));
    if (installed.count(one)) return one;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

// The module GTK is about to take, and what made it take it.
ImChoice chosen_input_module() {
  const std::set<std::string> installed = installed_input_modules();
  if (auto id = first_installed(g_getenv("GTK_IM_MODULE"), installed))
    return {*id, ImSource::kEnvironment};
  gchar* setting = nullptr;
  g_object_get(gtk_settings_get_default(), "gtk-im-module", &setting, nullptr);
  auto from_setting = first_installed(setting, installed);
  g_free(setting);
  if (from_setting) return {*from_setting, ImSource::kSetting};
  // The environment and the setting name nothing installed: the locale (or the display's
  // kind) decides, which GTK works out only for a context with a window, here one of its
  // own that is never shown.
  GdkWindowAttr attributes{};
  attributes.width = 1;
  attributes.height = 1;
  attributes.wclass = GDK_INPUT_ONLY;
  attributes.window_type = GDK_WINDOW_TOPLEVEL;
  GdkWindow* window = gdk_window_new(nullptr, &attributes, 0);
  GtkIMContext* probe = gtk_im_multicontext_new();
  gtk_im_context_set_client_window(probe, window);
  const char* id = gtk_im_multicontext_get_context_id(GTK_IM_MULTICONTEXT(probe));
  ImChoice choice{id ? id : kPlainInputModule, ImSource::kLocale};
  gtk_im_context_set_client_window(probe, nullptr);
  g_object_unref(probe);
  gdk_window_destroy(window);
  return choice;
}

// The value of one "@name=value" modifier in an X modifiers text.
std::string x_modifier(const char* modifiers, std::string_view name) {
  if (!modifiers) return {};
  const std::string text(modifiers);
  const std::string key = "@" + std::string(name) + "=";
  const size_t at = text.find(key);
  if (at == std::string::npos) return {};
  const size_t from = at + key.size();
  return text.substr(from, text.find('@', from) - from);
}

// Why XIM has no server here; none when one runs that the modifiers accept. Servers list
// themselves as "@server=NAME" selections in the root window's XIM_SERVERS.
std::optional<std::string> xim_server_missing(GdkDisplay* display) {
  if (!GDK_IS_X11_DISPLAY(display)) return std::nullopt;
  const char* modifiers = g_getenv("XMODIFIERS");
  const std::string wanted = x_modifier(modifiers, "im");
  const std::string asked =
      modifiers ? std::string("XMODIFIERS=") + modifiers : "XMODIFIERS is not set";
  if (wanted == "none" || wanted == "local") return "no XIM server is asked for (" + asked + ")";
  Display* x = GDK_DISPLAY_XDISPLAY(display);
  bool found = false;
  if (Atom servers = XInternAtom(x, "XIM_SERVERS", True); servers != None) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(x, DefaultRootWindow(x), servers, 0, 1024, False, XA_ATOM, &type,
                           &format, &count, &after, &data) == Success &&
        data) {
      const auto* atoms = reinterpret_cast<const Atom*>(data);  // format 32 comes as longs
      for (unsigned long i = 0; i < count && !found; ++i) {
        if (XGetSelectionOwner(x, atoms[i]) == None) continue;
        char* name = XGetAtomName(x, atoms[i]);
        const std::string server = name ? name : "";
        if (name) XFree(name);
        found = wanted.empty() || server == "@server=" + wanted;
      }
      XFree(data);
    }
  }
  if (found) return std::nullopt;
  return "no XIM server runs on this display (" + asked + ")";
}

// Whether something listens at a D-Bus style address's first Unix socket; an address of
// another kind is taken as answering.
bool socket_answers(const std::string& address) {
  const std::string first = address.substr(0, address.find(';'));
  std::string path;
  bool abstract = false;
  for (const char* key : {"path=", "abstract="}) {
    const size_t at = first.find(key);
    if (at == std::string::npos || first.rfind("unix:", 0) != 0) continue;
    const size_t from = at + std::strlen(key);
    gchar* plain =
        g_uri_unescape_string(first.substr(from, first.find(',', from) - from).c_str(), nullptr);
    if (plain) path = plain;
    g_free(plain);
    abstract = std::string_view(key) == "abstract=";
    break;
  }
  if (path.empty()) return first.rfind("unix:", 0) != 0;
  sockaddr_un where{};
  where.sun_family = AF_UNIX;
  const size_t offset = abstract ? 1 : 0;
  if (path.size() + offset >= sizeof where.sun_path) return true;
  std::memcpy(where.sun_path + offset, path.data(), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return true;
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset +
                                             path.size() + (abstract ? 0 : 1));
  const bool answers =
      ::connect(fd, reinterpret_cast<sockaddr*>(&where), length) == 0 || errno == EAGAIN;
  ::close(fd);
  return answers;
}

// The display as ibus names its address file: host ("unix" for a local one) and number.
std::string ibus_display_key() {
  if (const char* wayland = g_getenv("WAYLAND_DISPLAY"); wayland && *wayland)
    return std::string("unix-") + wayland;
  const std::string display = g_getenv("DISPLAY") ? g_getenv("DISPLAY") : "";
  const size_t colon = display.rfind(':');
  std::string host = colon == std::string::npos ? "" : display.substr(0, colon);
  std::string number = colon == std::string::npos ? display : display.substr(colon + 1);
  number = number.substr(0, number.find('.'));
  return (host.empty() ? "unix" : host) + "-" + number;
}

std::optional<std::string> ibus_daemon_missing() {
  std::string address = g_getenv("IBUS_ADDRESS") ? g_getenv("IBUS_ADDRESS") : "";
  std::string file;
  if (address.empty()) {
    gchar* machine = nullptr;
    if (!g_file_get_contents("/var/lib/dbus/machine-id", &machine, nullptr, nullptr))
      g_file_get_contents("/etc/machine-id", &machine, nullptr, nullptr);
    std::string id = machine ? g_strstrip(machine) : "";
    g_free(machine);
    file = g_getenv("IBUS_ADDRESS_FILE") ? g_getenv("IBUS_ADDRESS_FILE")
                                         : std::string(g_get_user_config_dir()) + "/ibus/bus/" +
                                               id + "-" + ibus_display_key();
    gchar* text = nullptr;
    if (g_file_get_contents(file.c_str(), &text, nullptr, nullptr)) {
      gchar** lines = g_strsplit(text, "\n", -1);
      for (gchar** l = lines; *l; ++l) {
        if (g_str_has_prefix(*l, "IBUS_ADDRESS=")) address = *l + std::strlen("IBUS_ADDRESS=");
      }
      g_strfreev(lines);
    }
    g_free(text);
    if (address.empty()) return "no ibus daemon runs for this display (no address in " + file + ")";
  }
  if (socket_answers(address)) return std::nullopt;
  return "the ibus daemon at " + address + " does not answer";
}

// fcitx is reached through the session bus, where it owns one of these names.
std::optional<std::string> fcitx_missing() {
  std::string address =
      g_getenv("DBUS_SESSION_BUS_ADDRESS") ? g_getenv("DBUS_SESSION_BUS_ADDRESS") : "";
  if (address.empty()) {
    const std::string socket = std::string(g_get_user_runtime_dir()) + "/bus";
    if (g_file_test(socket.c_str(), G_FILE_TEST_EXISTS)) address = "unix:path=" + socket;
  }
  if (address.empty())
    return std::string("there is no session bus, which fcitx is reached through");
  GError* error = nullptr;
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (!bus) {
    std::string why =
        "the session bus does not answer: " + std::string(error ? error->message : "");
    if (error) g_error_free(error);
    return why;
  }
  bool owned = false;
  for (const char* name : {"org.fcitx.Fcitx5", "org.freedesktop.portal.Fcitx", "org.fcitx.Fcitx"}) {
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE,
        2000, nullptr, nullptr);
    if (reply) {
      gboolean has = FALSE;
      g_variant_get(reply, "(b)", &has);
      g_variant_unref(reply);
      owned = owned || has;
    }
  }
  g_object_unref(bus);
  if (owned) return std::nullopt;
  return std::string("no fcitx owns its name on the session bus");
}

// Why the module `id` has no server to type through; none when it has one, or needs none.
std::optional<std::string> input_server_missing(const std::string& id) {
  if (id == "xim") return xim_server_missing(gdk_display_get_default());
  if (id == "ibus") return ibus_daemon_missing();
  if (id == "fcitx" || id == "fcitx5") return fcitx_missing();
  return std::nullopt;
}

void keep_typing_possible() {
  const ImChoice choice = chosen_input_module();
  const auto why = input_server_missing(choice.id);
  if (!why) return;
  // The environment goes before the setting, so a module it names is replaced there; the
  // variable was set, so only its value changes in place.
  if (choice.source == ImSource::kEnvironment)
    g_setenv("GTK_IM_MODULE", kPlainInputModule, TRUE);
  else
    g_object_set(gtk_settings_get_default(), "gtk-im-module", kPlainInputModule, nullptr);
  const char* from = choice.source == ImSource::kEnvironment ? " (from GTK_IM_MODULE)"
                     : choice.source == ImSource::kSetting   ? " (from the gtk-im-module setting)"
                                                             : " (the locale's)";
  log_line("[window]", "the input method " + choice.id + from +
                           " has no server, so the window types through " + kPlainInputModule +
                           ": " + *why);
}

bool run_window(const window_module::Host& host) {
  g_log = host.log;
  g_sandboxed = !host.web_sandbox_problem;
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display =
        g_getenv("WAYLAND_DISPLAY") ? g_getenv("WAYLAND_DISPLAY") : g_getenv("DISPLAY");
    log_line("[window]",
             std::string("GTK cannot open the display ") + (display ? display : "(none)"));
    return false;
  }
  keep_typing_possible();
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
  GtkWidget* view = webkit_web_view_new_with_context(main_view_context(g_sandboxed));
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
