// Workspace file commands, as far as this build carries them: whether the clipboard
// offers files to paste. The window answers through the shell; without a window (the
// headless mode) the answer is always no.
#pragma once

#include "dispatch/dispatch.h"

namespace tw::files {

// clipboard_has_files.
void register_commands(dispatch::Dispatcher& d);

}  // namespace tw::files
