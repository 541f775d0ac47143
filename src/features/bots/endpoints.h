// The outside services the bots talk to. The values come from the deployment
// configuration (the app reads it); these are what a deployment names nothing for.
#pragma once

#include <string>

namespace tw::bots {

struct BotEndpoints {
  std::string ilink_base_url = "https://ilinkai.weixin.qq.com";  // WeChat iLink, QR login
  std::string feishu_accounts_url = "https://accounts.feishu.cn";  // app registration
  std::string feishu_open_url = "https://open.feishu.cn";          // long connection, messages
};

}  // namespace tw::bots
