// The deployment configuration: `deployment.json` in the configuration folder names what
// whoever ships the program points elsewhere (the bots' service hosts, the download mirror
// and release names, the companion relay). Each user reads its own keys over its built-in
// defaults; a key the file leaves out, or a file that is missing or unreadable, leaves the
// default in place. Read afresh at every call, so an edit needs no restart.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tw::platform {

class Deployment {
 public:
  Deployment() = default;
  explicit Deployment(nlohmann::json values) : values_(std::move(values)) {}
  // The key's text when the file sets it to a non-empty string; another value is logged.
  std::optional<std::string> text(std::string_view key) const;
  // The whole file, always an object, for users whose keys are nested.
  const nlohmann::json& values() const { return values_; }

 private:
  nlohmann::json values_ = nlohmann::json::object();
};

// A file that is not one JSON object is logged ("[deployment]") and read as empty.
Deployment load_deployment(const std::filesystem::path& config_dir);
// The same from the application's configuration folder; empty when there is none.
Deployment load_deployment();

}  // namespace tw::platform
