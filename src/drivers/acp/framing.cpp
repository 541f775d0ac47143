// Lines to and from an ACP agent, the permission option choice and the pieces of a
// launch's fingerprint.
#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/json/limited.h"
#include "base/text/text.h"
#include "drivers/acp/acp.h"
#include "drivers/acp/siphash.h"
#include "drivers/agent_io/jsonrpc.h"

namespace tw::acp {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------------------
// Framing

namespace {

std::string compact(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::optional<uint64_t> id_of(const Json& obj) {
  auto it = obj.find("id");
  if (it == obj.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  if (it->is_number_float()) {
    double d = it->get<double>();
    if (d >= 0 && d < 18446744073709551616.0 && std::floor(d) == d) return static_cast<uint64_t>(d);
  }
  return std::nullopt;
}

}  // namespace

std::optional<AcpMessage> parse_acp_message(std::string_view raw) {
  std::string text = is_valid_utf8(raw) ? std::string(raw) : lossy_utf8(raw);
  std::string_view line = helpers::trim_unicode(text);
  if (line.empty()) return std::nullopt;
  Json v = tw::json::parse_limited<Json>(line, false);
  if (v.is_discarded() || !v.is_object()) return std::nullopt;
  auto id = id_of(v);
  auto in = agent_io::jsonrpc::classify(std::move(v), id.has_value());
  switch (in.kind) {
    case agent_io::jsonrpc::Kind::kRequest:
      return msg::Request{*id, std::move(in.method), std::move(in.params)};
    case agent_io::jsonrpc::Kind::kNotification:
      return msg::Notification{std::move(in.method), std::move(in.params)};
    case agent_io::jsonrpc::Kind::kOther:
      return std::nullopt;
    case agent_io::jsonrpc::Kind::kResponse:
      break;
  }
  msg::Response r;
  r.id = *id;
  r.result = std::move(in.result);
  if (in.error) {
    r.error = "unknown";
    if (in.error->is_object())
      if (auto m = in.error->find("message"); m != in.error->end() && m->is_string()) r.error = m->get<std::string>();
  }
  return r;
}

std::string acp_request_line(uint64_t id, std::string_view method, const Json& params) {
  return agent_io::jsonrpc::request(id, method, params) + "\n";
}
std::string acp_response_line(uint64_t id, const Json& result) { return agent_io::jsonrpc::result(id, result) + "\n"; }
std::string acp_error_response_line(uint64_t id, int64_t code, std::string_view message) {
  return agent_io::jsonrpc::error(id, code, message) + "\n";
}
std::string acp_notification_line(std::string_view method, const Json& params) {
  return agent_io::jsonrpc::notification(method, params) + "\n";
}

// ---------------------------------------------------------------------------------------
// Permission answers

bool acp_options_contain(const std::optional<Json>& options, std::string_view id) {
  if (!options || !options->is_array()) return false;
  for (auto& o : *options) {
    if (!o.is_object()) continue;
    auto it = o.find("optionId");
    if (it != o.end() && it->is_string() && it->get_ref<const std::string&>() == id) return true;
  }
  return false;
}

std::optional<std::string> pick_acp_option(const std::optional<Json>& options, std::string_view behavior) {
  // By the option's kind, as ACP defines it (ids differ between agents: claude-code-acp
  // offers "allow_always", "allow", "reject"); an option without a kind, as older agents
  // send, by its id. A one-time allow never takes a wider option.
  struct Rule {
    std::string_view kind;
    bool id_prefix;  // an option without a kind matches by its id's start (denials only)
  };
  std::vector<Rule> rules;
  if (behavior == "allow") {
    rules = {{"allow_once", false}};
  } else if (behavior == "allow_always") {
    rules = {{"allow_always", false}, {"allow_once", false}};
  } else {
    rules = {{"reject_once", false}, {"reject_always", false}, {"deny", true}, {"reject", true}};
  }
  if (!options || !options->is_array()) return std::nullopt;
  for (auto& rule : rules) {
    for (auto& o : *options) {
      if (!o.is_object()) continue;
      auto id = o.find("optionId");
      if (id == o.end() || !id->is_string()) continue;
      const std::string& oid = id->get_ref<const std::string&>();
      auto kind = o.find("kind");
      bool pass = kind != o.end() && kind->is_string()
                      ? kind->get_ref<const std::string&>() == rule.kind
                      : (rule.id_prefix ? oid.starts_with(rule.kind) : oid == rule.kind);
      if (pass) return oid;
    }
  }
  return std::nullopt;
}

Json acp_cancelled_outcome() { return Json{{"outcome", {{"outcome", "cancelled"}}}}; }

Json acp_selected_outcome(std::string_view option_id) {
  return Json{{"outcome", {{"optionId", option_id}, {"outcome", "selected"}}}};
}

std::optional<uint64_t> parse_acp_request_id(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.size() > 20) return std::nullopt;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// ---------------------------------------------------------------------------------------
// Launch

namespace {

// FNV-1a: stable within and across runs, which is all a fingerprint needs.
struct Fnv {
  uint64_t h = 1469598103934665603ull;
  void add(std::string_view s) {
    for (unsigned char c : s) {
      h ^= c;
      h *= 1099511628211ull;
    }
  }
  std::string hex() const {
    std::ostringstream o;
    o << std::hex << h;
    return o.str();
  }
};

void add_file(Fnv& f, const fs::path& p) {
  f.add(p.string());
  std::ifstream in(p, std::ios::binary);
  if (!in) return;
  std::ostringstream body;
  body << in.rdbuf();
  f.add(body.str());
}

}  // namespace

std::string acp_file_digest(const std::optional<fs::path>& file) {
  Fnv f;
  if (file) add_file(f, *file);
  return f.hex();
}

std::string acp_files_digest(std::span<const fs::path> files) {
  SipHasher13 h;
  for (const auto& file : files) {
    h.update(file.string());
    h.update(std::string_view("\0", 1));  // paths hold no NUL: the path ends here
    std::error_code ec;
    std::optional<std::string> text = file.empty() ? std::nullopt : read_file(file, ec);
    // 0xFF never occurs in UTF-8, so it ends the contents unambiguously; a missing or
    // unreadable file adds nothing, which differs from any contents, even empty ones.
    if (text && is_valid_utf8(*text)) {
      h.update(*text);
      h.update("\xff");
    }
  }
  std::ostringstream o;
  o << std::hex << h.finish();
  return o.str();
}

std::optional<std::pair<std::string, std::string>> split_provider_model(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto slash = text->find('/');
  if (slash == std::string::npos) return std::nullopt;
  return std::make_pair(text->substr(0, slash), text->substr(slash + 1));
}

std::string acp_provider_digest(std::span<const store::ModelProvider> rows,
                                const std::optional<std::string>& id) {
  if (!id) return {};
  SipHasher13 h;
  // Each text ends with a NUL, which none of them holds, so fields never run together.
  auto put = [&](std::string_view text) {
    h.update(text);
    h.update(std::string_view("\0", 1));
  };
  put(*id);
  const store::ModelProvider* row = nullptr;
  for (const auto& r : rows)
    if (r.id == *id) row = &r;
  if (!row) {
    put("gone");
  } else {
    for (std::string_view field : {std::string_view(row->anthropic_base_url), std::string_view(row->openai_base_url),
                                   std::string_view(row->responses_base_url), std::string_view(row->api_key),
                                   std::string_view(row->proxy_url), std::string_view(row->proxy_no_proxy)})
      put(field);
    put(std::to_string(static_cast<int>(row->auth_style)));
    put(std::to_string(static_cast<int>(row->proxy_mode)));
    for (const auto& [name, tokens] : row->model_context_windows) {
      put(name);
      put(std::to_string(tokens));
    }
  }
  std::ostringstream o;
  o << std::hex << h.finish();
  return o.str();
}

std::string acp_provider_gone_text(std::string_view provider_id) {
  return "所选外部供应商(id=" + std::string(provider_id) + ")已不存在,请在模型选择器重新选择模型。";
}

std::string acp_provider_incomplete_text(std::string_view agent_name, std::string_view provider_name) {
  return "供应商「" + std::string(provider_name) + "」配置不完整(缺 API Key 或接口地址),无法用于 " +
         std::string(agent_name) + ";请在 设置 → 模型供应商 补全后重试。";
}

Json acp_session_params(std::string_view cwd) { return Json{{"cwd", cwd}, {"mcpServers", Json::array()}}; }

Json redact_session_ids(const Json& value) {
  if (value.is_object()) {
    Json out = Json::object();
    for (auto& [k, v] : value.items()) out[k] = k == "sessionId" ? Json("[redacted]") : redact_session_ids(v);
    return out;
  }
  if (value.is_array()) {
    Json out = Json::array();
    for (auto& v : value) out.push_back(redact_session_ids(v));
    return out;
  }
  return value;
}

std::string acp_session_id_of(const Json& result, std::string_view source, const AcpProfile& profile) {
  if (result.is_object()) {
    for (const char* key : {"sessionId", "id", "session_id"}) {
      auto it = result.find(key);
      if (it == result.end() || !it->is_string()) continue;
      if (!it->get_ref<const std::string&>().empty()) return it->get<std::string>();
      break;
    }
    if (auto e = result.find("error"); e != result.end() && e->is_string())
      throw AppError::internal(profile.process_word + " " + std::string(source) + " 返回错误: " + e->get<std::string>());
    if (auto m = result.find("message"); m != result.end() && m->is_string())
      throw AppError::internal(profile.process_word + " " + std::string(source) + " 返回消息: " + m->get<std::string>());
  }
  std::string raw = compact(redact_session_ids(result));
  if (raw.size() > 512) {
    size_t cut = 512;
    while (cut > 0 && (static_cast<unsigned char>(raw[cut]) & 0xC0) == 0x80) --cut;
    raw.resize(cut);
  }
  log_line("[" + profile.label + "]",
           std::string(source) + " 响应无可识别的 sessionId,raw=" + raw);
  throw AppError::internal(profile.process_word + " 握手未返回 sessionId(source=" + std::string(source) + ")");
}

std::optional<std::string> acp_config_current_value(const Json& config_options, std::string_view id) {
  if (!config_options.is_array()) return std::nullopt;
  for (auto& e : config_options) {
    if (!e.is_object()) continue;
    auto i = e.find("id");
    if (i == e.end() || !i->is_string() || i->get_ref<const std::string&>() != id) continue;
    auto c = e.find("currentValue");
    if (c != e.end() && c->is_string()) return c->get<std::string>();
    return std::nullopt;
  }
  return std::nullopt;
}

bool acp_config_offers_value(const Json& config_options, std::string_view id, std::string_view value) {
  if (!config_options.is_array()) return false;
  for (auto& e : config_options) {
    if (!e.is_object()) continue;
    auto i = e.find("id");
    if (i == e.end() || !i->is_string() || i->get_ref<const std::string&>() != id) continue;
    auto opts = e.find("options");
    if (opts == e.end() || !opts->is_array()) continue;
    for (auto& o : *opts) {
      if (!o.is_object()) continue;
      auto v = o.find("value");
      if (v != o.end() && v->is_string() && v->get_ref<const std::string&>() == value) return true;
    }
  }
  return false;
}

AcpSessionOffers acp_session_offers(const Json& result) {
  AcpSessionOffers o;
  if (!result.is_object()) return o;
  auto take = [&](const char* key, Json& into) {
    if (auto it = result.find(key); it != result.end()) into = *it;
  };
  take("configOptions", *o.config_options);
  take("modes", *o.modes);
  take("models", *o.models);
  return o;
}

namespace {

// A configOptions entry with that id, when the session offers one.
bool has_config_entry(const Json& config_options, std::string_view id) {
  if (!config_options.is_array()) return false;
  for (auto& e : config_options) {
    if (!e.is_object()) continue;
    auto i = e.find("id");
    if (i != e.end() && i->is_string() && i->get_ref<const std::string&>() == id) return true;
  }
  return false;
}

// The texts of `key` of each object in `state[list]`, when that is an array.
std::optional<std::vector<std::string>> listed(const Json& state, const char* list, const char* key) {
  if (!state.is_object()) return std::nullopt;
  auto it = state.find(list);
  if (it == state.end() || !it->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (auto& e : *it) {
    if (!e.is_object()) continue;
    auto v = e.find(key);
    if (v != e.end() && v->is_string()) out.push_back(v->get<std::string>());
  }
  return out;
}

std::optional<std::string> text_member(const Json& obj, const char* key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

std::optional<std::vector<std::string>> acp_offered_values(const AcpSessionOffers& offers, std::string_view id) {
  if (has_config_entry(*offers.config_options, id)) {
    // An entry that lists no choices (another kind of option) leaves the choice to the agent.
    std::optional<std::vector<std::string>> out;
    for (auto& e : *offers.config_options) {
      if (!e.is_object()) continue;
      auto i = e.find("id");
      if (i == e.end() || !i->is_string() || i->get_ref<const std::string&>() != id) continue;
      if (auto values = listed(e, "options", "value")) {
        if (!out) out.emplace();
        out->insert(out->end(), values->begin(), values->end());
      }
    }
    return out;
  }
  if (id == "mode") return listed(*offers.modes, "availableModes", "id");
  if (id == "model") return listed(*offers.models, "availableModels", "modelId");
  return std::nullopt;
}

std::optional<std::string> acp_offered_current(const AcpSessionOffers& offers, std::string_view id) {
  if (has_config_entry(*offers.config_options, id))
    return acp_config_current_value(*offers.config_options, id);
  if (id == "mode") return text_member(*offers.modes, "currentModeId");
  if (id == "model") return text_member(*offers.models, "currentModelId");
  return std::nullopt;
}

std::pair<std::string, Json> acp_set_option_request(const AcpSessionOffers& offers, std::string_view session_id,
                                                    std::string_view id, std::string_view value) {
  if (!has_config_entry(*offers.config_options, id)) {
    if (id == "mode" && offers.modes->is_object())
      return {"session/set_mode", Json{{"sessionId", session_id}, {"modeId", value}}};
    if (id == "model" && offers.models->is_object())
      return {"session/set_model", Json{{"sessionId", session_id}, {"modelId", value}}};
  }
  return {"session/set_config_option", Json{{"sessionId", session_id}, {"configId", id}, {"value", value}}};
}

std::string acp_not_offered_text(std::string_view label, std::string_view id, std::string_view value,
                                 const std::optional<std::vector<std::string>>& offered) {
  std::string text = std::string(label) + " 不提供 " + std::string(id) + "=" + std::string(value);
  if (offered && !offered->empty()) {
    text += "(可选: ";
    for (size_t i = 0; i < offered->size(); ++i) text += (i ? ", " : "") + (*offered)[i];
    text += ")";
  }
  return text;
}

std::string acp_unexpected_exit_text(std::string_view label) {
  return std::string(label) + " 进程意外退出,本轮中断;下次发送将自动恢复会话";
}

}  // namespace tw::acp
