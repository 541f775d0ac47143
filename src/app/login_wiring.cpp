// The families' subscription logins, which live in their rooms.
#include "app/setup.h"
#include "drivers/claude/login.h"
#include "drivers/codex/login.h"
#include "drivers/driver/login.h"
#include "drivers/kimi/login.h"

namespace tw::app {

void install_logins(dispatch::App& app) {
  auto& logins = driver::login_families(app);
  logins.add(store::CliKind::kClaude, claude::make_claude_login());
  logins.add(store::CliKind::kQoder, claude::make_qoder_login());
  logins.add(store::CliKind::kCodex, codex::make_login());
  logins.add(store::CliKind::kKimi, kimi::make_login());
}

}  // namespace tw::app
