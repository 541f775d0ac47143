// Progress of a bot's login, as the window sees it on "bot/login/<botId>", and the two
// answers of the WeChat QR service the WeChat login reads.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/core/events.h"

namespace tw::bots {

// state: "wait" (with qr), "scaned", "confirmed", "expired" or "error" (with message).
struct BotLoginState {
  std::string state;
  std::optional<std::string> qr;
  std::optional<std::string> message;
  bool operator==(const BotLoginState&) const = default;
};
// Absent members are left out, never null.
nlohmann::ordered_json bot_login_state_json(const BotLoginState& s);

// An "error" is also written to standard error first.
void emit_wechat_login_state(EventSink& events, std::string_view bot_id, const BotLoginState& s);
void emit_feishu_login_state(EventSink& events, std::string_view bot_id, std::string_view state,
                             std::optional<std::string> qr = std::nullopt,
                             std::optional<std::string> message = std::nullopt);

struct QrCodeResp {
  std::string qrcode;
  std::optional<std::string> qrcode_img_content;
  bool operator==(const QrCodeResp&) const = default;
};
struct QrStatusResp {
  std::string status;
  std::optional<std::string> ilink_bot_id;
  std::optional<std::string> ilink_user_id;
  std::optional<std::string> bot_token;
  std::optional<std::string> baseurl;
  bool operator==(const QrStatusResp&) const = default;
};
// Strict readings of an answer's body: repeated keys refused, unknown keys ignored.
// Throw json::Error.
QrCodeResp parse_qr_code_resp(std::string_view body);
QrStatusResp parse_qr_status_resp(std::string_view body);

}  // namespace tw::bots
