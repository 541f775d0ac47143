// The deployment configuration: `deployment.json` in the configuration folder names the
// outside services of this installation (hosts a packager or an administrator chooses).
// Each key it sets wins over the built-in default of its user; a key it leaves out, or
// a file that is missing or unreadable, leaves the default in place.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "features/bots/endpoints.h"

namespace tw::app {

class Deployment {
 public:
  Deployment() = default;
  explicit Deployment(nlohmann::json values) : values_(std::move(values)) {}
  // The key's text when the file sets it to a non-empty string.
  std::optional<std::string> text(std::string_view key) const;

 private:
  nlohmann::json values_ = nlohmann::json::object();
};

// A file that is not one JSON object is logged ("[deployment]") and read as empty.
Deployment load_deployment(const std::filesystem::path& config_dir);

// ilinkBaseUrl, feishuAccountsUrl, feishuOpenUrl over the bots' defaults.
bots::BotEndpoints bot_endpoints(const Deployment& d);

}  // namespace tw::app
