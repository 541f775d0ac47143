// The desktop window: one GTK window whose WebKitGTK view loads the loopback page.
// GTK runs on the thread that calls run_window (the process's first thread).
#include "shell/shell.h"

#ifdef TW_HAVE_WINDOW
#include "core/core.h"
#include "shell/assets.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace tw::shell {

namespace {

GtkWidget* g_window = nullptr;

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
};

// The window's icon is the packaged logo of the front end. Neither failure stops the
// window from opening.
void set_window_icon(GtkWindow* window) {
  auto logo = find_asset("/logo.png", true);
  if (!logo || !logo->plain || logo->plain->empty()) {
    log_line("[icon]", "load icon.ico failed: the logo is not packaged");
    return;
  }
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  GError* error = nullptr;
  const auto* bytes = reinterpret_cast<const guchar*>(logo->plain->data());
  const bool decoded = gdk_pixbuf_loader_write(loader, bytes, logo->plain->size(), &error) &&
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

}  // namespace

bool run_window(const std::string& url, std::function<void(dispatch::WindowControl&)> on_ready) {
  if (!display_available() || !gtk_init_check(nullptr, nullptr)) return false;
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "TarnWheel");
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);
  GdkGeometry geometry{};
  geometry.min_width = 720;
  geometry.min_height = 480;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
  gtk_widget_set_name(window, "main");
  set_window_icon(GTK_WINDOW(window));

  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) {
                     g_window = nullptr;
                     gtk_main_quit();
                   }),
                   nullptr);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), url.c_str());
  gtk_widget_show_all(window);
  g_window = window;

  static GtkWindowControl control;
  if (on_ready) on_ready(control);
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

}  // namespace tw::shell

#else

namespace tw::shell {
bool run_window(const std::string&, std::function<void(dispatch::WindowControl&)>) { return false; }
void quit_window() {}
}  // namespace tw::shell

#endif
