// The desktop window: one GTK window whose WebKitGTK view loads the loopback page.
// GTK runs on the thread that calls run_window (the process's first thread).
#include "shell/shell.h"

#ifdef TW_HAVE_WINDOW
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>

namespace tw::shell {

namespace {

GtkWidget* g_window = nullptr;

class GtkWindowControl : public dispatch::WindowControl {
 public:
  bool has_main_window() const override { return g_window != nullptr; }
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
