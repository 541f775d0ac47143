#include "app/deployment.h"

namespace tw::app {

namespace {

void take(const platform::Deployment& d, std::string_view key, std::string& out) {
  if (auto v = d.text(key)) out = *v;
}

}  // namespace

bots::BotEndpoints bot_endpoints(const platform::Deployment& d) {
  bots::BotEndpoints e;
  take(d, "ilinkBaseUrl", e.ilink_base_url);
  take(d, "feishuAccountsUrl", e.feishu_accounts_url);
  take(d, "feishuOpenUrl", e.feishu_open_url);
  return e;
}

}  // namespace tw::app
