#include "files/files.h"

namespace tw::files {

void register_commands(dispatch::Dispatcher& d) {
  d.on_sync("clipboard_has_files", [](dispatch::Args& a) -> dispatch::SyncBody {
    dispatch::App* app = &a.app();
    return [app] {
      dispatch::WindowControl* window = app->window();
      return dispatch::Json(window != nullptr && window->clipboard_has_files());
    };
  });
}

}  // namespace tw::files
