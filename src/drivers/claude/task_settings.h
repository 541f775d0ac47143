// Claude Code's and Qoder's own settings on a task row.
#pragma once

#include <memory>

#include "drivers/driver/task_settings.h"

namespace tw::claude {

std::shared_ptr<const driver::FamilySettings> claude_task_settings();
std::shared_ptr<const driver::FamilySettings> qoder_task_settings();

}  // namespace tw::claude
