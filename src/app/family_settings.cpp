#include "app/app.h"
#include "drivers/claude/task_settings.h"
#include "drivers/codex/task_settings.h"
#include "drivers/dsh/task_settings.h"
#include "drivers/hermes/task_settings.h"
#include "drivers/kimi/task_settings.h"
#include "drivers/opencode/task_settings.h"
#include "drivers/pi/task_settings.h"

namespace tw::app {

std::vector<std::pair<store::CliKind, std::shared_ptr<const driver::FamilySettings>>> family_settings_table() {
  using store::CliKind;
  return {
      {CliKind::kClaude, claude::claude_task_settings()}, {CliKind::kCodex, codex::task_settings()},
      {CliKind::kOpencode, opencode::task_settings()},    {CliKind::kKimi, kimi::task_settings()},
      {CliKind::kQoder, claude::qoder_task_settings()},   {CliKind::kHermes, hermes::task_settings()},
      {CliKind::kPi, pi::task_settings()},                {CliKind::kDsh, dsh::task_settings()},
  };
}

}  // namespace tw::app
