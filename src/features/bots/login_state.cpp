#include "features/bots/login_state.h"

#include <nlohmann/json.hpp>

#include "base/core/core.h"
#include "base/json/json.h"

namespace tw::bots {

namespace {

void emit_state(EventSink& events, std::string_view tag, std::string_view what, std::string_view bot_id,
                const BotLoginState& s) {
  if (s.state == "error") {
    log_line(tag, std::string(what) + " (bot " + std::string(bot_id) + "): " + s.message.value_or(""));
  }
  try {
    events.emit_ordered("bot/login/" + std::string(bot_id), bot_login_state_json(s));
  } catch (const std::exception&) {
    // A window that cannot be told is no reason to stop the login.
  }
}

}  // namespace

nlohmann::ordered_json bot_login_state_json(const BotLoginState& s) {
  nlohmann::ordered_json j;
  j["state"] = s.state;
  if (s.qr) j["qr"] = *s.qr;
  if (s.message) j["message"] = *s.message;
  return j;
}

void emit_wechat_login_state(EventSink& events, std::string_view bot_id, const BotLoginState& s) {
  emit_state(events, "[bots]", "login error", bot_id, s);
}

void emit_feishu_login_state(EventSink& events, std::string_view bot_id, std::string_view state,
                             std::optional<std::string> qr, std::optional<std::string> message) {
  emit_state(events, "[feishu]", "bind error", bot_id, BotLoginState{std::string(state), std::move(qr), std::move(message)});
}

QrCodeResp parse_qr_code_resp(std::string_view body) {
  return json::read_text(body, [](const json::Node& v) {
    if (v.kind != json::Kind::kObject) json::fail_invalid_type(v, "struct QrCodeResp");
    QrCodeResp r;
    json::Record("QrCodeResp")
        .required("qrcode", r.qrcode, json::as_string)
        .optional("qrcode_img_content", r.qrcode_img_content, json::as_string)
        .read(v);
    return r;
  });
}

QrStatusResp parse_qr_status_resp(std::string_view body) {
  return json::read_text(body, [](const json::Node& v) {
    if (v.kind != json::Kind::kObject) json::fail_invalid_type(v, "struct QrStatusResp");
    QrStatusResp r;
    json::Record("QrStatusResp")
        .required("status", r.status, json::as_string)
        .optional("ilink_bot_id", r.ilink_bot_id, json::as_string)
        .optional("ilink_user_id", r.ilink_user_id, json::as_string)
        .optional("bot_token", r.bot_token, json::as_string)
        .optional("baseurl", r.baseurl, json::as_string)
        .read(v);
    return r;
  });
}

}  // namespace tw::bots
