// The pure pieces of talking to `dsh web`: its address line, the RPC frames, request ids,
// the reconnect back-off, model ids and the names a TarnWheel provider gets inside dsh.
#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <atomic>

#include <nlohmann/json.hpp>

#include "base/json/limited.h"
#include "base/text/text.h"
#include "drivers/dsh/dsh.h"
#include "drivers/dsh/json_access.h"

namespace tw::dsh {

using namespace detail;

std::optional<uint16_t> parse_dsh_port(std::string_view line) {
  static constexpr std::string_view kPrefix = "http://127.0.0.1:";
  size_t at = line.find(kPrefix);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(at + kPrefix.size());
  uint32_t value = 0;
  size_t digits = 0;
  while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') {
    value = value * 10 + static_cast<uint32_t>(rest[digits] - '0');
    if (value > 65535) return std::nullopt;
    ++digits;
  }
  if (digits == 0) return std::nullopt;
  return static_cast<uint16_t>(value);
}

std::optional<std::pair<std::string, std::string>> split_dsh_model(std::string_view model) {
  size_t slash = model.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == model.size()) return std::nullopt;
  return std::make_pair(std::string(model.substr(0, slash)), std::string(model.substr(slash + 1)));
}

std::string next_dsh_rpc_id() {
  static std::atomic<uint64_t> counter{1};
  return "tw-" + std::to_string(counter.fetch_add(1));
}

Json client_request_frame(std::string_view rpc_id, std::string_view method, Json payload) {
  return Json{{"type", "client-request"}, {"rpcId", rpc_id}, {"method", method}, {"payload", std::move(payload)}};
}

Json client_response_frame(std::string_view rpc_id, Json payload) {
  return Json{{"type", "client-response"}, {"rpcId", rpc_id}, {"result", {{"ok", true}, {"value", std::move(payload)}}}};
}

DshReply DshReply::success(Json v) {
  return {true, std::move(v), {}};
}
DshReply DshReply::failure(std::string e) {
  return {false, Json(), std::move(e)};
}

DshReply read_server_response(const Json& body) {
  const Json* result = field(body, "result");
  if (result == nullptr) return DshReply::failure("server-response 缺 result");
  if (is_true(field(result, "ok"))) {
    const Json* value = field(result, "value");
    return DshReply::success(value ? *value : Json());
  }
  const Json* error = field(result, "error");
  auto code = opt_text(error, "code");
  auto message = opt_text(error, "message");
  return DshReply::failure(code.value_or("unknown") + ": " + message.value_or("dsh RPC failed"));
}

std::optional<DshServerRequest> read_server_request(std::string_view text) {
  Json frame = tw::json::parse_limited<Json>(text, false);
  if (!str_equals(field(frame, "type"), "server-request")) return std::nullopt;
  const std::string* rpc = str_ptr(field(frame, "rpcId"));
  const std::string* method = str_ptr(field(frame, "method"));
  if (rpc == nullptr || method == nullptr) return std::nullopt;
  const Json* payload = field(frame, "payload");
  return DshServerRequest{*rpc, *method, payload ? *payload : Json()};
}

std::chrono::seconds next_dsh_reconnect_delay(std::chrono::seconds delay) {
  return std::min(delay * 2, kDshMaxReconnectDelay);
}

// ---- Provider names -------------------------------------------------------------------

namespace {

// Each code point of `text` replaced by its full Unicode case mapping (one character may
// become several, as ß becomes SS), mapped one character at a time as the names were
// always derived. Invalid UTF-8 counts as one U+FFFD per bad byte.
std::vector<UChar32> case_mapped(std::string_view text, bool upper) {
  std::vector<UChar32> out;
  int32_t i = 0;
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto n = static_cast<int32_t>(text.size());
  while (i < n) {
    UChar32 c = 0;
    U8_NEXT(s, i, n, c);
    if (c < 0) c = 0xFFFD;
    UChar src[2];
    int32_t src_len = 0;
    U16_APPEND_UNSAFE(src, src_len, c);
    UChar dst[16];
    UErrorCode err = U_ZERO_ERROR;
    int32_t len = upper ? u_strToUpper(dst, 16, src, src_len, "", &err) : u_strToLower(dst, 16, src, src_len, "", &err);
    if (U_FAILURE(err)) {
      out.push_back(c);
      continue;
    }
    for (int32_t j = 0; j < len;) {
      UChar32 m = 0;
      U16_NEXT(dst, j, len, m);
      out.push_back(m);
    }
  }
  return out;
}

}  // namespace

std::string dsh_provider_slug(std::string_view provider_id) {
  std::string out;
  for (UChar32 c : case_mapped(provider_id, false)) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out += static_cast<char>(c);
    } else if (!out.empty() && out.back() != '-') {
      out += '-';
    }
  }
  while (!out.empty() && out.back() == '-') out.pop_back();
  return out.empty() ? "tw-provider" : "tw-" + out;
}

std::string dsh_api_key_env(std::string_view provider_id) {
  std::string out = "TARNWHEEL_";
  for (UChar32 c : case_mapped(provider_id, true)) {
    out += ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) ? static_cast<char>(c) : '_';
  }
  return out + "_API_KEY";
}

std::string dsh_trimmed_key(const store::ModelProvider& p) { return std::string(helpers::trim_ascii(p.api_key)); }

std::optional<Json> dsh_provider_entry(const store::ModelProvider& p) {
  if (!p.enabled || helpers::trim_ascii(p.api_key).empty() || p.models.empty()) return std::nullopt;
  std::string api, url;
  if (auto u = helpers::trim_ascii(p.responses_base_url); !u.empty()) {
    api = "openai-responses", url = u;
  } else if (auto o = helpers::trim_ascii(p.openai_base_url); !o.empty()) {
    api = "openai-completions", url = o;
  } else if (auto a = helpers::trim_ascii(p.anthropic_base_url); !a.empty()) {
    api = "anthropic-messages", url = a;
  } else {
    return std::nullopt;
  }
  Json models = Json::array();
  for (const auto& m : p.models) models.push_back({{"id", m}, {"name", m}});
  return Json{{"api", api}, {"baseURL", url}, {"apiKeyEnv", dsh_api_key_env(p.id)}, {"displayName", p.name},
              {"models", std::move(models)}};
}

Json dsh_prompt_content(const std::vector<session::MessagePart>& parts) {
  Json content = Json::array();
  for (const auto& part : parts) {
    if (const auto* text = std::get_if<session::seg::Text>(&part)) {
      content.push_back({{"type", "text"}, {"text", text->text}});
    } else if (const auto* image = std::get_if<session::seg::Image>(&part)) {
      content.push_back({{"type", "image"}, {"mediaType", image->mime}, {"data", image->data_base64}});
    }
  }
  return content;
}

}  // namespace tw::dsh
