// The families' subscription logins, which live in their rooms.
#include "app/families.h"
#include "app/setup.h"
#include "drivers/driver/login.h"

namespace tw::app {

void install_logins(dispatch::App& app, const std::vector<driver::FamilyDescription>& families) {
  auto& logins = driver::login_families(app);
  for (const auto& f : families)
    if (f.login) logins.add(f.kind, f.login());
}

}  // namespace tw::app
