#include "features/files/files.h"

#include <nlohmann/json.hpp>

#include "features/files/internal.h"

namespace tw::files {

void register_commands(dispatch::Dispatcher& d) {
  register_file_commands(d);
  register_tree_commands(d);
  register_open_files_commands(d);
  register_palette_commands(d);
  register_clipboard_commands(d);
  d.on_sync("clipboard_has_files", [](dispatch::Args& a) -> dispatch::SyncBody {
    dispatch::App* app = &a.app();
    return [app] {
      dispatch::WindowControl* window = app->window();
      return dispatch::Json(window != nullptr && window->clipboard_has_files());
    };
  });
}

}  // namespace tw::files
