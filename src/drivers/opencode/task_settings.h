// OpenCode's own settings on a task row.
#pragma once

#include <memory>

#include "drivers/driver/task_settings.h"

namespace tw::opencode {

std::shared_ptr<const driver::FamilySettings> task_settings();

}  // namespace tw::opencode
