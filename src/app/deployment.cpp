#include "app/deployment.h"

#include "base/core/core.h"

namespace tw::app {

namespace {

void take(const Deployment& d, std::string_view key, std::string& out) {
  if (auto v = d.text(key)) out = *v;
}

}  // namespace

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

bots::BotEndpoints bot_endpoints(const Deployment& d) {
  bots::BotEndpoints e;
  take(d, "ilinkBaseUrl", e.ilink_base_url);
  take(d, "feishuAccountsUrl", e.feishu_accounts_url);
  take(d, "feishuOpenUrl", e.feishu_open_url);
  return e;
}

}  // namespace tw::app
