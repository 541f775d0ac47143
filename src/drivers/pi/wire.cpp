// Line framing of the RPC channel, the bridge handshake check and the answer lines.
#include <nlohmann/json.hpp>

#include "base/json/limited.h"
#include "drivers/pi/pi.h"

namespace tw::pi {

std::string pi_rpc_line(const Json& command) {
  std::string out = command.dump(-1, ' ', false, Json::error_handler_t::replace);
  out.push_back('\n');
  return out;
}

namespace {
// The bytes as text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes) {
  std::string quoted = Json(std::string(bytes)).dump(-1, ' ', false, Json::error_handler_t::replace);
  return tw::json::parse_limited<Json>(quoted).get<std::string>();
}
}  // namespace

PiLine parse_pi_line(std::string_view bytes) {
  try {
    return tw::json::parse_limited<Json>(bytes);
  } catch (const Json::exception& e) {
    return PiLineError{lossy_utf8(bytes), e.what()};
  }
}

std::vector<PiLine> PiLineDecoder::push(std::string_view bytes) {
  buf_.append(bytes);
  std::vector<PiLine> out;
  size_t start = 0;
  auto over = [this] {
    buf_.clear();
    buf_.shrink_to_fit();
    return AppError::internal("Pi RPC 单行超过 " + std::to_string(limit_) + " 字节");
  };
  for (;;) {
    size_t nl = buf_.find('\n', start);
    if (nl == std::string::npos) break;
    size_t len = nl - start;
    if (len > limit_) throw over();
    std::string_view line(buf_.data() + start, len);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(parse_pi_line(line));
    start = nl + 1;
  }
  buf_.erase(0, start);
  if (buf_.size() > limit_) throw over();
  return out;
}

std::optional<std::string> check_pi_bridge_handshake(const BridgeReport& report) {
  if (report.protocol != "tarnwheel.pi.bridge") return "未知 Bridge protocol: " + report.protocol;
  if (report.version != 1)
    return "Bridge protocol version 不兼容: expected 1, got " + std::to_string(report.version);
  for (const char* cap : {"permissions", "ask_user_question", "tarnwheel-provider"}) {
    bool found = false;
    for (auto& c : report.capabilities) found = found || c == cap;
    if (!found) return std::string("Bridge 缺少 capability: ") + cap;
  }
  return std::nullopt;
}

Json pi_automatic_ui_answer(std::string_view request_id, UiKind kind) {
  Json j = {{"type", "extension_ui_response"}, {"id", std::string(request_id)}};
  if (kind == UiKind::kPermission)
    j["confirmed"] = false;
  else
    j["cancelled"] = true;
  return j;
}

DisplayEvent pi_ui_dismissal_event(std::string_view request_id, UiKind kind) {
  return session::ev::InteractionResolved{std::string(request_id), std::nullopt,
                                          std::string(kind == UiKind::kPermission ? "deny" : "cancel")};
}

Json pi_permission_answer(const std::string& request_id, bool allow) {
  return Json{{"type", "extension_ui_response"}, {"id", request_id}, {"confirmed", allow}};
}
Json pi_question_answer(const std::string& request_id, const Json& answers) {
  return Json{{"type", "extension_ui_response"}, {"id", request_id}, {"value", Json{{"answers", answers}}.dump()}};
}
Json pi_discuss_answer(const std::string& request_id, const Json& selected) {
  return Json{{"type", "extension_ui_response"},
              {"id", request_id},
              {"value", Json{{"discuss", true}, {"selected", selected}}.dump()}};
}

std::string_view permission_mode_name(store::PermissionMode mode) {
  switch (mode) {
    case store::PermissionMode::kDefault: return "default";
    case store::PermissionMode::kPlan: return "plan";
    case store::PermissionMode::kAcceptEdits: return "acceptEdits";
    case store::PermissionMode::kAuto: return "auto";
    case store::PermissionMode::kDontAsk: return "dontAsk";
    case store::PermissionMode::kBypassPermissions: return "bypassPermissions";
  }
  return "default";
}

std::string_view thinking_level_name(store::PiThinkingLevel level) {
  switch (level) {
    case store::PiThinkingLevel::kOff: return "off";
    case store::PiThinkingLevel::kMinimal: return "minimal";
    case store::PiThinkingLevel::kLow: return "low";
    case store::PiThinkingLevel::kMedium: return "medium";
    case store::PiThinkingLevel::kHigh: return "high";
    case store::PiThinkingLevel::kXhigh: return "xhigh";
    case store::PiThinkingLevel::kMax: return "max";
  }
  return "medium";
}

}  // namespace tw::pi
