#include "platform/deployment.h"

#include "base/core/core.h"
#include "platform/folders.h"

namespace tw::platform {

std::optional<std::string> Deployment::text(std::string_view key) const {
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  if (!it->is_string() || it->get<std::string>().empty()) {
    log_line("[deployment]", "ignoring " + std::string(key) + ": not a non-empty text");
    return std::nullopt;
  }
  return it->get<std::string>();
}

Deployment load_deployment(const std::filesystem::path& config_dir) {
  const auto path = config_dir / "deployment.json";
  std::error_code ec;
  auto text = read_file(path, ec);
  if (!text) {
    if (ec != std::errc::no_such_file_or_directory) {
      log_line("[deployment]", "cannot read " + path.string() + ": " + ec.message());
    }
    return {};
  }
  nlohmann::json v = nlohmann::json::parse(*text, nullptr, false);
  if (!v.is_object()) {
    log_line("[deployment]", path.string() + " is not a JSON object; using the built-in services");
    return {};
  }
  return Deployment(std::move(v));
}

Deployment load_deployment() {
  auto dir = app_config_dir();
  return dir ? load_deployment(*dir) : Deployment();
}

}  // namespace tw::platform
