#include "drivers/kimi/login.h"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/core/core.h"
#include "base/json/limited.h"
#include "drivers/kimi/cli.h"
#include "drivers/kimi/subscription_usage.h"
#include "drivers/launch/cli_path.h"

namespace tw::kimi {

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

std::optional<std::string> base64_decode(std::string_view text) {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  if (text.size() % 4 != 0) return std::nullopt;
  size_t pad = 0;
  while (pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  if (pad > 2) return std::nullopt;
  text.remove_suffix(pad);
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char ch : text) {
    size_t v = kAlphabet.find(ch);
    if (v == std::string_view::npos) return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

class KimiLogin final : public driver::LoginFamily {
 public:
  bool device_code_login() const override { return true; }
  std::optional<driver::LoginStatus> status_without_cli() const override { return kimi_oauth_status(); }
  driver::LoginStatus status_from_run(const driver::LoginStatusRun&) const override { return kimi_oauth_status(); }
  std::optional<driver::LoginOutcome> logout_without_cli() const override { return remove_kimi_credentials(); }
  boost::asio::awaitable<std::optional<driver::OAuthUsage>> usage(driver::UsageQuery query) const override {
    co_return co_await kimi_usage(std::move(query));
  }
};

}  // namespace

std::optional<std::string> jwt_subject(std::string_view token) {
  size_t dot = token.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::string_view rest = token.substr(dot + 1);
  std::string payload(rest.substr(0, rest.find('.')));
  for (char& ch : payload) {
    if (ch == '-') ch = '+';
    if (ch == '_') ch = '/';
  }
  while (payload.size() % 4 != 0) payload += '=';
  auto bytes = base64_decode(payload);
  if (!bytes || !is_valid_utf8(*bytes)) return std::nullopt;
  Json v = tw::json::parse_limited<Json>(*bytes, false);
  if (v.is_discarded() || !v.is_object()) return std::nullopt;
  auto sub = v.find("sub");
  if (sub == v.end() || !sub->is_string()) return std::nullopt;
  return sub->get<std::string>();
}

std::vector<fs::path> kimi_credentials_paths_in(const fs::path& home) {
  return {home / "credentials" / "kimi-code.json", home / "oauth" / "kimi-code.json",
          home / "credentials" / "oauth" / "kimi-code.json"};
}

std::vector<fs::path> kimi_credentials_paths() {
  return kimi_credentials_paths_in(kimi::kimi_code_home());
}

driver::LoginStatus kimi_oauth_status_in(const std::vector<fs::path>& candidates) {
  for (const auto& path : candidates) {
    log_line("[kimi-oauth]", "status 检查路径: " + path.string());
    std::error_code ec;
    auto text = read_file(path, ec);
    if (!text || !is_valid_utf8(*text)) continue;
    Json v;
    try {
      v = tw::json::parse_limited<Json>(*text);
    } catch (const Json::exception& e) {
      log_line("[kimi-oauth]", "凭据 JSON 解析失败(" + path.string() + "): " + e.what());
      continue;
    }
    if (!v.is_object()) continue;
    auto refresh = v.find("refresh_token");
    if (refresh == v.end() || !refresh->is_string() || refresh->get<std::string>().empty()) continue;
    log_line("[kimi-oauth]", "已登录(refresh_token 存在," + path.string() + ")");
    driver::LoginStatus s{true, std::nullopt};
    auto access = v.find("access_token");
    if (access != v.end() && access->is_string()) s.detail = jwt_subject(access->get<std::string>());
    return s;
  }
  log_line("[kimi-oauth]", "所有候选路径均无有效凭据");
  return {};
}

driver::LoginStatus kimi_oauth_status() {
  std::vector<fs::path> candidates;
  try {
    candidates = kimi_credentials_paths();
  } catch (const AppError& e) {
    log_line("[kimi-oauth]", std::string("credentials path 解析失败: ") + e.what());
    return {};
  }
  return kimi_oauth_status_in(candidates);
}

driver::LoginOutcome remove_kimi_credentials() {
  std::optional<std::string> failure;
  for (const auto& path : kimi_credentials_paths()) {
    std::error_code ec;
    fs::remove(path, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) failure = path.string() + ": " + ec.message();
  }
  if (failure) throw AppError::io("删除 Kimi 凭据失败: " + *failure);
  return {true, std::nullopt};
}

std::shared_ptr<const driver::LoginFamily> make_login() { return std::make_shared<KimiLogin>(); }

}  // namespace tw::kimi
