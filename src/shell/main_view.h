// How the window sets up its main view: the WebKit context the page runs in and the view's
// own settings. The window bench's floor builds its blank view through these too, so that
// what it measures is what any window of the program costs.
#pragma once

#include <webkit2/webkit2.h>

namespace tw::shell {

// A new context for the main page. `sandboxed`: its web processes run in WebKit's sandbox
// (set before the first one starts).
WebKitWebContext* main_view_context(bool sandboxed);

// The main view's settings, given as soon as it is made.
void settle_main_view(WebKitWebView* view);

}  // namespace tw::shell
