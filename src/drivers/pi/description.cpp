#include "drivers/pi/description.h"

#include "dispatch/app.h"
#include "drivers/launch/cli_path.h"
#include "drivers/pi/agent_family.h"
#include "drivers/pi/cli.h"
#include "drivers/pi/driver.h"
#include "drivers/pi/hooks.h"
#include "drivers/pi/mcp.h"
#include "drivers/pi/packages.h"
#include "drivers/pi/palette_probe.h"
#include "drivers/pi/pi.h"
#include "drivers/pi/task_settings.h"

namespace tw::pi {

namespace {

std::filesystem::path home() {
  return cli_path::cli_config_home(pi::kPiCli);
}

// Pi's package operations run behind the download proxy chosen for dependency pi.
void lend_package_proxy(dispatch::App& app, const driver::FamilyServices& services) {
  auto pi_hooks = std::make_shared<PiPackageHooks>();
  pi_hooks->proxy = [a = &app, dependency_proxy =
                                   services.dependency_proxy]() -> std::optional<PiPackageProxy> {
    if (!dependency_proxy) return std::nullopt;
    auto proxy = dependency_proxy(*a, "pi");
    if (!proxy) return std::nullopt;
    return PiPackageProxy{proxy->url, proxy->extra_no_proxy};
  };
  app.manage(pi_hooks);
}

}  // namespace

driver::FamilyDescription description() {
  driver::FamilyDescription d;
  d.kind = store::CliKind::kPi;
  d.cli = kPiCli;
  d.dependency = pi_dependency();
  d.install = [](dispatch::App& app, const driver::FamilyServices& services) {
    install(app);
    lend_package_proxy(app, services);
  };
  d.register_commands = [](dispatch::Dispatcher& r) {
    register_commands(r);
    register_pi_settings_commands(r);
  };
  d.settings = task_settings;
  // Its settings files.
  d.hook_editor.own = pi_hook_editor();
  d.hook_raw_text.from = store::CliKind::kClaude;
  // A Pi process started before an edit is not reused.
  d.configuration_changed = [](dispatch::App& app) {
    if (auto driver = app.try_state<PiDriver>()) driver->bump_generation();
  };
  d.mcp_editor.own = pi_mcp_editor();
  d.memory = memory::agents_md_memory_family([](const memory::MemoryHomes&) { return home(); });
  d.plugins.from = store::CliKind::kClaude;
  d.agents.own = pi_agent_family(home);
  d.skills.from = store::CliKind::kClaude;
  d.palette_installed = [](dispatch::App& app, const std::shared_ptr<palette::PaletteState>&) {
    install_pi_palette_sources(app);
  };
  return d;
}

}  // namespace tw::pi
