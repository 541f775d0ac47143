#include "drivers/claude/login.h"

#include <nlohmann/json.hpp>

#include "base/json/limited.h"
#include "drivers/claude/subscription_usage.h"

namespace tw::claude {

using Json = nlohmann::json;

namespace {

driver::LoginStatus json_status(std::string_view out, const char* member) {
  size_t brace = out.find('{');
  if (brace == std::string_view::npos) return {};
  // The whole rest must be one value: a status line after it makes the output unreliable.
  Json v = tw::json::parse_limited<Json>(out.substr(brace), false);
  if (v.is_discarded() || !v.is_object()) return {};
  auto it = v.find(member);
  if (it == v.end() || !it->is_boolean() || !it->get<bool>()) return {};
  driver::LoginStatus s{true, std::nullopt};
  auto email = v.find("email");
  if (email != v.end() && email->is_string()) s.detail = email->get<std::string>();
  return s;
}

class JsonStatusLogin : public driver::LoginFamily {
 public:
  JsonStatusLogin(const char* member, bool device) : member_(member), device_(device) {}
  bool device_code_login() const override { return device_; }
  driver::LoginStatus status_from_run(const driver::LoginStatusRun& run) const override {
    return json_status(run.out, member_);
  }

 private:
  const char* member_;
  bool device_;
};

class ClaudeLogin final : public JsonStatusLogin {
 public:
  ClaudeLogin() : JsonStatusLogin("loggedIn", false) {}
  boost::asio::awaitable<std::optional<driver::OAuthUsage>> usage(driver::UsageQuery query) const override {
    co_return co_await claude_usage(std::move(query));
  }
};

}  // namespace

driver::LoginStatus claude_status_from_output(std::string_view out) { return json_status(out, "loggedIn"); }
driver::LoginStatus qoder_status_from_output(std::string_view out) { return json_status(out, "logged_in"); }

std::shared_ptr<const driver::LoginFamily> make_claude_login() {
  return std::make_shared<ClaudeLogin>();
}
std::shared_ptr<const driver::LoginFamily> make_qoder_login() {
  return std::make_shared<JsonStatusLogin>("logged_in", true);
}

}  // namespace tw::claude
