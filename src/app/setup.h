// The set-up step: everything between the runtime coming up and the first command being
// served, in one fixed order. Private to the app room.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app/app.h"
#include "dispatch/app.h"
#include "drivers/driver/family.h"
#include "platform/orphan_guard.h"

namespace tw::app {

struct SetupResult {
  std::vector<std::string> steps;  // names of the steps in the order they ran
};

// Runs every step; a failing step prints its tagged line and set-up goes on. Only a data
// directory that cannot be determined (exit code 1, "app data dir…") and a store that
// cannot be opened (exit code 101, "open store" and the error) end the process.
// `guard` is an orphan guard the process entry started before the runtime came up (set-up
// then registers it in its place instead of starting one); `sealer`, likewise, the
// installation key's source whose reading (or making) the process entry started early.
struct SealerSource;
SetupResult app_setup(dispatch::App& app, const LaunchOptions& opts, const std::filesystem::path& exe,
                      std::shared_ptr<platform::OrphanGuard> guard = nullptr,
                      const SealerSource* sealer = nullptr);

// Registers PaletteState with the family sources it can have, starts the palette watcher
// and lends each family what its readers take from the palette.
void install_palette(dispatch::App& app, const std::vector<driver::FamilyDescription>& families);

// Registers the subscription logins of the families whose CLIs have one.
void install_logins(dispatch::App& app, const std::vector<driver::FamilyDescription>& families);

// Makes the bot runtime (managed state), hands the task emitter its bots hook and the
// wake-from-sleep watch its bot restart, and starts the enabled, bound bots.
void install_bots(dispatch::App& app);

// Seals store secrets under this installation's key; when the key cannot be had, sealing
// fails clearly instead of storing anything in the clear.
struct SealerSource {
  std::function<std::string(std::string_view)> seal;
  std::function<std::optional<std::string>(std::string_view)> open;
};
SealerSource installation_sealer();

}  // namespace tw::app
