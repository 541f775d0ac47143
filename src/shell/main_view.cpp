// The main view's WebKit set-up, apart from the window so that the window bench's floor
// builds its view the same way.
#include "shell/main_view.h"

namespace tw::shell {

// The main page is one local single-page app that never navigates away from itself: it
// needs no page cache and no memory cache sized for browsing. Its URL holds the launch
// secret, so nothing of it may reach a disk cache or history either: the context is
// ephemeral.
//
// WebKit's own memory check measures the web process by reading all of /proc/self/smaps,
// which for a page of this size costs tens of milliseconds each time: checked every few
// seconds, it was most of what an idle window spent. It acts only well above the page's
// working size (which stays under a third of the limit) and looks rarely; the window trims
// caches instead when the user leaves it, and WebKit still answers the system's own memory
// pressure at once.
WebKitWebContext* main_view_context(bool sandboxed) {
  WebKitMemoryPressureSettings* pressure = webkit_memory_pressure_settings_new();
  // MB. The strict threshold goes first: each must stay above the conservative one when set.
  webkit_memory_pressure_settings_set_memory_limit(pressure, 1024);
  webkit_memory_pressure_settings_set_strict_threshold(pressure, 0.6);
  webkit_memory_pressure_settings_set_conservative_threshold(pressure, 0.3);
  webkit_memory_pressure_settings_set_poll_interval(pressure, 600.0);
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new_ephemeral();
  auto* context =
      WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data,
                                      "memory-pressure-settings", pressure, nullptr));
  g_object_unref(data);
  webkit_memory_pressure_settings_free(pressure);
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  if (sandboxed) webkit_web_context_set_sandbox_enabled(context, TRUE);
  return context;
}

// The page is text and a few panes: drawn in software, it needs none of the GL stack's
// buffers and shader compilers, which doubled the web process (and under a display
// without a GPU they are software anyway).
void settle_main_view(WebKitWebView* view) {
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_page_cache(settings, FALSE);
  webkit_settings_set_hardware_acceleration_policy(settings,
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
}

}  // namespace tw::shell
