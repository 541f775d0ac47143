// What the Pi settings page shows about the CLI, the bridge and each supported
// capability: the `pi` found and its version, and a state per catalogue row derived from
// the package listing.
#include <nlohmann/json.hpp>

#include "base/core/core.h"
#include "drivers/launch/cli_path.h"
#include "drivers/pi/packages.h"
#include "platform/process.h"

namespace tw::pi {

namespace fs = std::filesystem;
using OJson = nlohmann::ordered_json;

std::optional<std::string> pi_version_token(std::string_view text) { return cli_path::cli_version_token(text); }

OJson collect_pi_page_status(const fs::path& agent_home, const std::optional<fs::path>& exe,
                             std::chrono::milliseconds version_timeout) {
  std::optional<std::string> version;
  if (exe) {
    platform::SpawnOptions o;
    o.program = exe->string();
    o.args = {"--version"};
    o.env.set("PI_SKIP_VERSION_CHECK", "1");
    o.env.set("PI_OFFLINE", "1");
    try {
      // A hung CLI must not freeze the page: past the limit its group is killed and the
      // version stays unknown.
      auto run = platform::run_to_completion(o, version_timeout);
      // pi 0.73.1 prints its version on standard error: read there when standard output
      // has none.
      if (!run.timed_out && run.status.success()) {
        version = pi_version_token(lossy_utf8(run.out));
        if (!version) version = pi_version_token(lossy_utf8(run.err));
      }
    } catch (const std::exception& e) {
      log_line("[pi]", std::string("pi --version failed: ") + e.what());
    }
  }
  OJson out = OJson::object();
  out["installed"] = exe.has_value();
  out["version"] = version ? OJson(*version) : OJson(nullptr);
  out["resolvedPath"] = exe ? OJson(lossy_utf8(exe->string())) : OJson(nullptr);
  out["configDir"] = lossy_utf8(agent_home.string());
  out["settingsPath"] = lossy_utf8((agent_home / "settings.json").string());
  out["rpcModeAvailable"] = exe.has_value();
  OJson bridge = OJson::object();
  bridge["managed"] = true;
  bridge["protocolVersion"] = 1;
  bridge["bridgeVersion"] = "0.2.0";
  bridge["permissionsSupported"] = true;
  bridge["askUserQuestionSupported"] = true;
  out["bridge"] = std::move(bridge);
  return out;
}

OJson pi_feature_status(const PiSupportedFeature& row, const std::vector<PiPackage>& packages) {
  const PiPackage* project = nullptr;
  const PiPackage* passed_over = nullptr;
  const PiPackage* user = nullptr;
  for (const auto& p : packages) {
    if (p.identity != row.package_identity) continue;
    if (p.scope == PiPackageScope::kProject) {
      if (p.filters.autoload == false) {
        if (!passed_over) passed_over = &p;
      } else if (!project) {
        project = &p;
      }
    } else if (!user) {
      user = &p;
    }
  }
  const PiPackage* chosen = project ? project : user ? user : passed_over;
  auto disabled = [](const PiPackage& p) { return !p.enabled || (p.filters.extensions && p.filters.extensions->empty()); };
  std::optional<std::string> version;
  if (chosen) version = chosen->resolved_version ? chosen->resolved_version : chosen->requested_version;
  std::string state;
  if (row.availability == "supported") {
    if (!chosen || !chosen->installed) state = "missing";
    else if (disabled(*chosen)) state = "disabled";
    else state = version && *version == row.install_version ? "installed" : "incompatible";
  } else if (chosen && disabled(*chosen)) {
    state = "disabled";
  } else if (row.availability == "planned" || row.availability == "candidate") {
    state = std::string(row.availability);
  } else {
    state = "missing";
  }
  OJson out = OJson::object();
  out["featureId"] = row.feature_id;
  out["packageIdentity"] = row.package_identity;
  out["installSource"] = row.install_source;
  out["installVersion"] = row.install_version;
  out["compatibleVersionRange"] = row.compatible_version_range;
  out["adapterVersion"] = row.adapter_version;
  out["settingsCategory"] = row.settings_category;
  out["availability"] = row.availability;
  out["state"] = state;
  out["scope"] = chosen ? OJson(std::string(pi_scope_name(chosen->scope))) : OJson(nullptr);
  out["installedVersion"] = version ? OJson(*version) : OJson(nullptr);
  return out;
}

}  // namespace tw::pi
