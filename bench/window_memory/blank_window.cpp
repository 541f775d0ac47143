// The smallest WebKitGTK window there can be on this machine, as the window bench's floor: one
// GTK window the program's default size, one web view showing about:blank, set up by the
// window's own code (shell/main_view.h: its context, with WebKit's sandbox unless
// TW_FLOOR_NO_SANDBOX is set, and its settings) in the same environment as the program's
// view. Whatever it costs, the installed WebKitGTK costs any window.
// Says "[shell] page connected" on standard error once the page has loaded, as the program
// does once its page has connected, so the bench waits for both alike.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "shell/main_view.h"

int main(int argc, char** argv) {
  // As the program's window: no GL for GDK, no EGL vendor for the view's own side, both given
  // back before the web process starts.
  const char* vendors = std::getenv("__EGL_VENDOR_LIBRARY_DIRS");
  const std::string vendors_before =
      vendors ? vendors : "/etc/glvnd/egl_vendor.d:/usr/share/glvnd/egl_vendor.d";
  setenv("GDK_GL", "disable", 1);
  setenv("__EGL_VENDOR_LIBRARY_DIRS", "/nonexistent", 1);
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);
  GtkWidget* view = webkit_web_view_new_with_context(
      tw::shell::main_view_context(!std::getenv("TW_FLOOR_NO_SANDBOX")));
  setenv("GDK_GL", "", 1);
  setenv("__EGL_VENDOR_LIBRARY_DIRS", vendors_before.c_str(), 1);
  tw::shell::settle_main_view(WEBKIT_WEB_VIEW(view));
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  g_signal_connect(view, "load-changed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer) {
                     if (event == WEBKIT_LOAD_FINISHED)
                       std::fprintf(stderr, "[shell] page connected\n");
                   }),
                   nullptr);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "about:blank");
  gtk_widget_show_all(window);
  g_unix_signal_add(
      SIGTERM,
      +[](gpointer) -> gboolean {
        gtk_main_quit();
        return G_SOURCE_REMOVE;
      },
      nullptr);
  gtk_main();
  return 0;
}
