// The `model_providers` table: the ModelProvider record and its JSON, the two loaders,
// the seeded built-in and login rows with their repairs, and the statements behind the
// provider commands.
#include <algorithm>
#include <cctype>

#include <nlohmann/json.hpp>

#include "store/db.h"
#include "store/enums.h"
#include "store/providers.h"

namespace tw::store {

namespace {

// ---- Seed data ----------------------------------------------------------------------------

struct BuiltinRow {
  const char* id;
  const char* name;
  const char* anthropic_base_url;
  const char* openai_base_url;  // "" = none
  const char* responses_base_url;
  std::initializer_list<const char*> models;
};

#define TW_GLM_MODELS {"glm-5.1", "glm-5", "glm-5-turbo", "glm-4.7", "glm-4.7-flash", "glm-4.6", "glm-4.5-air"}

// In sort order (0 to 7).
const BuiltinRow kBuiltinRows[] = {
    {"deepseek", "deepseek", "https://api.deepseek.com/anthropic", "https://api.deepseek.com/v1",
     "https://api.deepseek.com", {"deepseek-v4-flash", "deepseek-v4-pro"}},
    {"zai", "Z.ai", "https://api.z.ai/api/anthropic", "", "", TW_GLM_MODELS},
    {"bigmodel", "bigmodel", "https://open.bigmodel.cn/api/anthropic",
     "https://open.bigmodel.cn/api/paas/v4", "", TW_GLM_MODELS},
    {"openrouter", "openrouter", "https://openrouter.ai/api/v1/chat/completions",
     "https://openrouter.ai/api/v1", "",
     {"anthropic/claude-sonnet-4.6", "anthropic/claude-opus-4.8", "anthropic/claude-haiku-4.5"}},
    {"moonshot", "moonshot", "https://api.moonshot.cn/anthropic", "https://api.moonshot.cn/v1", "",
     {"kimi-k2.6", "kimi-k2.5", "kimi-k2-turbo-preview"}},
    {"minimax", "minimax", "https://api.minimaxi.com/anthropic", "https://api.minimaxi.com/v1", "",
     {"MiniMax-M3", "MiniMax-M2.7", "MiniMax-M2.7-highspeed", "MiniMax-M2.5", "MiniMax-M2.5-highspeed"}},
    {"mimo", "mimo", "https://api.xiaomimimo.com/anthropic", "", "", {"mimo-v2.5-pro", "mimo-v2.5"}},
    {"qwen", "Qwen", "https://dashscope.aliyuncs.com/apps/anthropic",
     "https://dashscope.aliyuncs.com/compatible-mode/v1", "",
     {"Qwen3.7-Plus", "Qwen3.7-Max", "Qwen3.6-Plus", "Qwen3.5-Plus", "Qwen3.5-Flash", "Qwen3-Max"}},
};
#undef TW_GLM_MODELS

struct OauthRow {
  const char* id;
  const char* name;
  int64_t sort_order;
  std::initializer_list<const char*> models;
  const char* login;
  const char* logout;
  const char* status;
  const char* usage;
};

const OauthRow kOauthRows[] = {
    {"claude-oauth", "Claude OAuth", -4, {"opus", "sonnet", "haiku"}, "auth login", "auth logout",
     "auth status --json", "-p /usage --output-format json"},
    {"codex-oauth", "Codex OAuth", -3, {"gpt-5.5", "gpt-5.4", "gpt-5.4-mini", "gpt-5.4-nano"}, "login",
     "logout", "login status", ""},
    {"kimi-oauth", "Kimi OAuth", -2,
     {"kimi-code/kimi-for-coding", "kimi-code/kimi-for-coding-highspeed", "kimi-code/k3", "kimi-code/k3-256k"},
     "login", "", "", ""},
    {"qoder-oauth", "Qoder OAuth", -1, {"auto", "ultimate", "performance", "efficient", "lite"}, "login", "",
     "status --output json", ""},
};

// Lists that earlier versions seeded; a row still holding one exactly gets today's list.
struct PreviousModels {
  const char* id;
  std::initializer_list<const char*> models;
};
const PreviousModels kPreviousModels[] = {
    {"minimax", {"MiniMax-M2.7", "MiniMax-M2.7-highspeed", "MiniMax-M2.5", "MiniMax-M2.5-highspeed"}},
    {"mimo", {"mimo-v2-pro"}},
    {"qwen", {"Qwen3.6-Plus", "Qwen3.5-Plus", "Qwen3.5-Flash", "Qwen3-Max"}},
    {"kimi-oauth", {"kimi-for-coding", "kimi-for-coding-highspeed", "k3", "k3[1m]"}},
    {"kimi-oauth", {"kimi-code/kimi-for-coding", "kimi-code/kimi-for-coding-highspeed", "kimi-code/k3"}},
    {"kimi-oauth",
     {"kimi-code/kimi-for-coding", "kimi-code/kimi-for-coding-highspeed", "kimi-code/k3", "kimi-code/k3[1m]"}},
};

struct KnownWindow {
  const char* model;
  uint64_t tokens;
};
constexpr uint64_t k1M = 1048576, k400K = 409600, k256K = 262144, k200K = 204800, k128K = 131072;
const KnownWindow kKnownWindows[] = {
    {"deepseek-v4-flash", k1M}, {"deepseek-v4-pro", k1M}, {"deepseek-v4-flash-vision-exp", k1M},
    {"glm-5.1", k1M}, {"glm-5", k1M}, {"anthropic/claude-opus-4.8", k1M},
    {"anthropic/claude-sonnet-4.6", k1M}, {"kimi-code/k3", k1M}, {"MiniMax-M3", k1M},
    {"mimo-v2.5-pro", k1M}, {"mimo-v2.5", k1M}, {"Qwen3.7-Plus", k1M}, {"Qwen3.7-Max", k1M},
    {"Qwen3.6-Plus", k1M}, {"Qwen3.5-Plus", k1M}, {"Qwen3.5-Flash", k1M}, {"gpt-5.5", k1M},
    {"gpt-5.4", k1M}, {"opus", k1M}, {"sonnet", k1M},
    {"gpt-5.4-mini", k400K}, {"gpt-5.4-nano", k400K},
    {"kimi-k2.6", k256K}, {"kimi-k2.5", k256K}, {"kimi-k2-turbo-preview", k256K},
    {"kimi-code/kimi-for-coding", k256K}, {"kimi-code/kimi-for-coding-highspeed", k256K},
    {"kimi-code/k3-256k", k256K}, {"Qwen3-Max", k256K},
    {"glm-4.6", k200K}, {"anthropic/claude-haiku-4.5", k200K}, {"MiniMax-M2.7", k200K},
    {"MiniMax-M2.7-highspeed", k200K}, {"MiniMax-M2.5", k200K}, {"MiniMax-M2.5-highspeed", k200K},
    {"haiku", k200K}, {"auto", k200K}, {"ultimate", k200K}, {"performance", k200K},
    {"efficient", k200K}, {"lite", k200K},
    {"glm-4.5-air", k128K},
};

// Window sizes that earlier versions wrote as round numbers.
struct LegacyWindow {
  uint64_t from, to;
};
constexpr LegacyWindow kLegacyWindows[] = {
    {128000, k128K}, {199680, k200K}, {200000, k200K}, {256000, k256K},
    {400000, k400K}, {400384, k400K}, {1000000, k1M},  {1000448, k1M},
};

std::vector<std::string> to_strings(std::initializer_list<const char*> list) {
  return {list.begin(), list.end()};
}

// ---- Column encodings ---------------------------------------------------------------------

std::string encode_models(std::span<const std::string> models) {
  std::string out = "[";
  for (size_t k = 0; k < models.size(); ++k) {
    if (k) out += ',';
    json::write_string(out, models[k]);
  }
  return out + "]";
}

std::string encode_windows(const std::map<std::string, uint64_t>& windows) {
  std::string out = "{";
  for (const auto& [model, tokens] : windows) {
    if (out.size() > 1) out += ',';
    json::write_string(out, model);
    out += ':';
    out += std::to_string(tokens);
  }
  return out + "}";
}

std::vector<std::string> decode_models(const std::string& text) {
  try {
    return json::as_list(json::parse(text), json::as_string);
  } catch (const json::Error&) {
    return {};
  }
}

ClaudeModelMap decode_model_map(const std::string& text) {
  try {
    return claude_model_map_from_node(json::parse(text));
  } catch (const json::Error&) {
    return {};
  }
}

std::map<std::string, uint64_t> decode_windows(const std::string& text) {
  try {
    json::Node v = json::parse(text);
    if (v.kind != json::Kind::kObject) json::fail_invalid_type(v, "a map");
    std::map<std::string, uint64_t> out;
    for (const auto& m : v.members) out[m.key] = json::as_u64(m.value);  // a repeated key: the last wins
    return out;
  } catch (const json::Error&) {
    return {};
  }
}

// ---- Loading ------------------------------------------------------------------------------

constexpr std::string_view kSelect =
    "SELECT id, kind, name, anthropic_base_url, api_key, models, model_map, enabled, sort_order, "
    "model_context_windows, openai_base_url, proxy_mode, proxy_url, proxy_no_proxy, "
    "oauth_login_args, oauth_logout_args, oauth_status_args, codex_model_catalog_json, "
    "oauth_usage_args, codex_usage_experimental_enabled, responses_base_url, auth_style ";

constexpr const char* kColumnNames[] = {
    "id", "kind", "name", "anthropic_base_url", "api_key", "models", "model_map", "enabled",
    "sort_order", "model_context_windows", "openai_base_url", "proxy_mode", "proxy_url",
    "proxy_no_proxy", "oauth_login_args", "oauth_logout_args", "oauth_status_args",
    "codex_model_catalog_json", "oauth_usage_args", "codex_usage_experimental_enabled",
    "responses_base_url", "auth_style"};

const char* type_name(int type) {
  switch (type) {
    case SQLITE_NULL: return "Null";
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    default: return "Blob";
  }
}

[[noreturn]] void bad_column(const Stmt& st, int col) {
  throw AppError::io(std::string("Invalid column type ") + type_name(st.type(col)) + " at index: " +
                     std::to_string(col) + ", name: " + kColumnNames[col]);
}

std::string text_col(const Stmt& st, int col) {
  if (st.type(col) != SQLITE_TEXT) bad_column(st, col);
  return st.text(col);
}

int64_t int_col(const Stmt& st, int col) {
  if (st.type(col) != SQLITE_INTEGER) bad_column(st, col);
  return st.int64(col);
}

ModelProvider provider_from_row(Conn& c, const Stmt& st) {
  ModelProvider p;
  p.id = text_col(st, 0);
  p.kind = enum_from_wire<ModelProviderKind>(text_col(st, 1)).value_or(ModelProviderKind::kCustom);
  p.name = text_col(st, 2);
  p.anthropic_base_url = text_col(st, 3);
  std::string stored_key = text_col(st, 4);
  p.models = decode_models(text_col(st, 5));
  p.model_map = decode_model_map(text_col(st, 6));
  p.enabled = int_col(st, 7) != 0;
  p.sort_order = int_col(st, 8);
  p.model_context_windows = decode_windows(text_col(st, 9));
  p.openai_base_url = text_col(st, 10);
  std::string proxy_mode = text_col(st, 11);
  p.proxy_mode = proxy_mode == "custom"   ? ProviderProxyMode::kCustom
                 : proxy_mode == "direct" ? ProviderProxyMode::kDirect
                                          : ProviderProxyMode::kSystem;
  p.proxy_url = text_col(st, 12);
  p.proxy_no_proxy = text_col(st, 13);
  p.oauth_login_args = text_col(st, 14);
  p.oauth_logout_args = text_col(st, 15);
  p.oauth_status_args = text_col(st, 16);
  p.codex_model_catalog_json = text_col(st, 17);
  p.oauth_usage_args = text_col(st, 18);
  p.codex_usage_experimental_enabled = int_col(st, 19) != 0;
  p.responses_base_url = text_col(st, 20);
  p.auth_style = text_col(st, 21) == "api_key" ? AnthropicAuthStyle::kApiKey : AnthropicAuthStyle::kAuthToken;
  // Unsealed last, so that a row that fails to decode is never unsealed.
  p.api_key = open_provider_key(c, p.id, std::move(stored_key));
  return p;
}

// ---- Proxy settings of a provider -----------------------------------------------------------

// The user's text for an unusable proxy address, or none when it is usable.
std::optional<std::string> proxy_url_error(std::string_view url) {
  std::string u = trim_unicode(url);
  size_t sep = u.find("://");
  if (sep == std::string::npos) return "代理地址无效:缺少 scheme(应形如 http://host:port)";
  std::string scheme = u.substr(0, sep);
  std::string lower = scheme;
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (lower != "http" && lower != "https") {
    return "代理地址无效:scheme 必须是 http 或 https(Claude Code 不支持 SOCKS),收到 " + scheme;
  }
  std::string_view authority = std::string_view(u).substr(sep + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host;
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    host = close == std::string_view::npos ? std::string_view() : authority.substr(1, close - 1);
  } else {
    host = authority.substr(0, authority.find(':'));
  }
  // A host with white space or control bytes in it is no host: passed on in a proxy
  // variable it would only make every CLI request fail in a less readable way.
  auto bad_byte = [](char ch) { return static_cast<unsigned char>(ch) <= 0x20 || ch == 0x7f; };
  if (host.empty() || std::any_of(authority.begin(), authority.end(), bad_byte)) return "代理地址无效:缺少主机名";
  return std::nullopt;
}

std::string normalize_no_proxy(std::string_view hosts) {
  std::string out;
  while (true) {
    size_t comma = hosts.find(',');
    std::string item = trim_unicode(hosts.substr(0, comma));
    if (!item.empty()) {
      if (!out.empty()) out += ',';
      out += item;
    }
    if (comma == std::string_view::npos) break;
    hosts.remove_prefix(comma + 1);
  }
  return out;
}

std::string require_name(std::string_view name) {
  std::string trimmed = trim_unicode(name);
  if (trimmed.empty()) throw AppError::invalid("供应商名称不能为空");
  return trimmed;
}

AppError provider_not_found(std::string_view id) {
  return AppError::not_found("model provider " + std::string(id));
}

}  // namespace

// ---- Record ---------------------------------------------------------------------------------

std::string claude_model_map_to_json(const ClaudeModelMap& m) {
  std::string out = "{";
  auto member = [&](std::string_view key, const std::optional<std::string>& v) {
    if (!v) return;
    if (out.size() > 1) out += ',';
    json::write_string(out, key);
    out += ':';
    json::write_string(out, *v);
  };
  member("opus", m.opus);
  member("sonnet", m.sonnet);
  member("haiku", m.haiku);
  return out + "}";
}

ClaudeModelMap claude_model_map_from_node(const json::Node& v) {
  ClaudeModelMap m;
  json::Record("ClaudeModelMap")
      .optional("opus", m.opus, json::as_string)
      .optional("sonnet", m.sonnet, json::as_string)
      .optional("haiku", m.haiku, json::as_string)
      .read(v);
  return m;
}

std::string model_provider_to_json(const ModelProvider& p) {
  std::string s = "{";
  auto key = [&](std::string_view k) {
    if (s.size() > 1) s += ',';
    json::write_string(s, k);
    s += ':';
  };
  auto str = [&](std::string_view k, std::string_view v) {
    key(k);
    json::write_string(s, v);
  };
  auto boolean = [&](std::string_view k, bool v) {
    key(k);
    s += v ? "true" : "false";
  };
  str("id", p.id);
  str("kind", to_wire(p.kind));
  str("name", p.name);
  str("anthropicBaseUrl", p.anthropic_base_url);
  str("openaiBaseUrl", p.openai_base_url);
  str("responsesBaseUrl", p.responses_base_url);
  str("apiKey", p.api_key);
  str("authStyle", to_wire(p.auth_style));
  key("models");
  s += encode_models(p.models);
  key("modelMap");
  s += claude_model_map_to_json(p.model_map);
  key("modelContextWindows");
  s += encode_windows(p.model_context_windows);
  boolean("enabled", p.enabled);
  key("sortOrder");
  s += std::to_string(p.sort_order);
  str("proxyMode", to_wire(p.proxy_mode));
  str("proxyUrl", p.proxy_url);
  str("proxyNoProxy", p.proxy_no_proxy);
  str("oauthLoginArgs", p.oauth_login_args);
  str("oauthLogoutArgs", p.oauth_logout_args);
  str("oauthStatusArgs", p.oauth_status_args);
  str("oauthUsageArgs", p.oauth_usage_args);
  str("codexModelCatalogJson", p.codex_model_catalog_json);
  boolean("codexUsageExperimentalEnabled", p.codex_usage_experimental_enabled);
  return s + "}";
}

std::string model_providers_to_json(std::span<const ModelProvider> providers) {
  std::string out = "[";
  for (size_t k = 0; k < providers.size(); ++k) {
    if (k) out += ',';
    out += model_provider_to_json(providers[k]);
  }
  return out + "]";
}

std::vector<ModelProvider> load_model_providers(Conn& c) {
  Stmt st(c, std::string(kSelect) + "FROM model_providers ORDER BY sort_order ASC, created_at ASC");
  std::vector<ModelProvider> out;
  while (st.step()) out.push_back(provider_from_row(c, st));
  return out;
}

ModelProvider load_model_provider(Conn& c, std::string_view id) {
  try {
    Stmt st(c, std::string(kSelect) + "FROM model_providers WHERE id = ?1");
    st.bind(1, id);
    if (st.step()) return provider_from_row(c, st);
  } catch (const AppError&) {
    // Reported like a missing row: callers only need to know it is not usable.
  }
  throw provider_not_found(id);
}

// ---- Seeding and repairs ------------------------------------------------------------------

void backfill_responses_base_urls(Conn& c) {
  for (const BuiltinRow& r : kBuiltinRows) {
    if (*r.responses_base_url == '\0') continue;
    Stmt(c, "UPDATE model_providers SET responses_base_url = ?2 WHERE id = ?1 AND responses_base_url = ''")
        .bind(1, r.id).bind(2, r.responses_base_url).run();
  }
}

void seed_builtin_providers(Conn& c) {
  const std::string now = c.now_text();
  int64_t sort = 0;
  for (const BuiltinRow& r : kBuiltinRows) {
    Stmt(c,
         "INSERT OR IGNORE INTO model_providers (id, kind, name, anthropic_base_url, openai_base_url, "
         "responses_base_url, api_key, models, model_map, enabled, sort_order, created_at) "
         "VALUES (?1, 'builtin', ?2, ?3, ?4, ?5, '', ?6, '{}', 0, ?7, ?8)")
        .bind(1, r.id).bind(2, r.name).bind(3, r.anthropic_base_url).bind(4, r.openai_base_url)
        .bind(5, r.responses_base_url).bind(6, encode_models(to_strings(r.models))).bind(7, sort++)
        .bind(8, now).run();
  }
}

void seed_oauth_providers(Conn& c) {
  const std::string now = c.now_text();
  for (const OauthRow& r : kOauthRows) {
    Stmt(c,
         "INSERT OR IGNORE INTO model_providers (id, kind, name, anthropic_base_url, openai_base_url, "
         "api_key, models, model_map, enabled, sort_order, model_context_windows, created_at) "
         "VALUES (?1, 'oauth', ?2, '', '', '', ?3, '{}', 1, ?4, '{}', ?5)")
        .bind(1, r.id).bind(2, r.name).bind(3, encode_models(to_strings(r.models))).bind(4, r.sort_order)
        .bind(5, now).run();
  }
}

void backfill_oauth_commands(Conn& c) {
  for (const OauthRow& r : kOauthRows) {
    // The three texts are filled together, and only while the login text is empty: a
    // row whose login was configured keeps its other texts even when they are empty.
    Stmt(c,
         "UPDATE model_providers SET oauth_login_args=?2, oauth_logout_args=?3, oauth_status_args=?4 "
         "WHERE id=?1 AND oauth_login_args=''")
        .bind(1, r.id).bind(2, r.login).bind(3, r.logout).bind(4, r.status).run();
  }
  for (const OauthRow& r : kOauthRows) {
    if (*r.usage == '\0') continue;
    Stmt(c, "UPDATE model_providers SET oauth_usage_args=?2 WHERE id=?1 AND oauth_usage_args=''")
        .bind(1, r.id).bind(2, r.usage).run();
  }
}

void backfill_provider_models(Conn& c) {
  auto current_default = [](std::string_view id) -> std::vector<std::string> {
    for (const BuiltinRow& r : kBuiltinRows) {
      if (id == r.id) return to_strings(r.models);
    }
    for (const OauthRow& r : kOauthRows) {
      if (id == r.id) return to_strings(r.models);
    }
    return {};
  };
  for (const PreviousModels& prev : kPreviousModels) {
    std::vector<std::string> models;
    try {
      models = load_model_provider(c, prev.id).models;
    } catch (const AppError&) {
      continue;  // missing or unreadable rows are left to the user
    }
    // Only an untouched old default is replaced; any edit, a reordering included, stays.
    if (models != to_strings(prev.models)) continue;
    Stmt(c, "UPDATE model_providers SET models = ?2 WHERE id = ?1")
        .bind(1, prev.id).bind(2, encode_models(current_default(prev.id))).run();
  }
}

void backfill_openai_base_urls(Conn& c) {
  for (const char* id : {"deepseek", "bigmodel", "openrouter", "moonshot", "minimax", "qwen"}) {
    for (const BuiltinRow& r : kBuiltinRows) {
      if (std::string_view(id) != r.id) continue;
      Stmt(c, "UPDATE model_providers SET openai_base_url = ?2 WHERE id = ?1 AND openai_base_url = ''")
          .bind(1, r.id).bind(2, r.openai_base_url).run();
    }
  }
}

void backfill_context_windows(Conn& c) {
  std::vector<std::string> ids;
  {
    Stmt st(c, "SELECT id FROM model_providers ORDER BY sort_order ASC, created_at ASC");
    while (st.step()) ids.push_back(st.text(0));
  }
  for (const std::string& id : ids) {
    // Row by row: one row that does not decode must not stop every start of the
    // application; it is left as it is and reported.
    ModelProvider p;
    try {
      p = load_model_provider(c, id);
    } catch (const AppError& e) {
      log_line("[migrate]", "context windows of provider " + id + " skipped: " + e.what());
      continue;
    }
    std::map<std::string, uint64_t> windows = p.model_context_windows;
    bool changed = false;
    for (auto& [model, tokens] : windows) {
      for (const LegacyWindow& w : kLegacyWindows) {
        if (tokens == w.from) {
          tokens = w.to;
          changed = true;
          break;
        }
      }
    }
    if (p.id == "kimi-oauth") {
      if (auto it = windows.find("kimi-code/k3"); it != windows.end() && it->second == k256K) {
        it->second = k1M;
        changed = true;
      }
      if (windows.erase("kimi-code/k3[1m]") > 0) changed = true;
    }
    if (p.id == "claude-oauth") {
      if (auto it = windows.find("haiku"); it != windows.end() && it->second == k1M) {
        it->second = k200K;
        changed = true;
      }
    }
    for (const std::string& model : p.models) {
      if (windows.contains(model)) continue;
      std::string dashed = model;
      for (char& ch : dashed) {
        if (ch == ' ') ch = '-';
      }
      for (const KnownWindow& k : kKnownWindows) {
        if (model == k.model || dashed == k.model) {
          windows[model] = k.tokens;
          changed = true;
          break;
        }
      }
    }
    if (!changed) continue;
    Stmt(c, "UPDATE model_providers SET model_context_windows = ?2 WHERE id = ?1")
        .bind(1, p.id).bind(2, encode_windows(windows)).run();
  }
}

void seal_plain_provider_keys(Conn& c) {
  std::vector<std::pair<std::string, std::string>> plain;
  {
    Stmt st(c, "SELECT id, api_key FROM model_providers WHERE api_key != ''");
    while (st.step()) {
      std::string stored = st.text(1);
      bool sealed = true;
      try {
        sealed = c.sealer().open(stored).has_value();
      } catch (const std::exception&) {
        sealed = true;  // sealed under another key: not ours to rewrite
      }
      if (!sealed) plain.emplace_back(st.text(0), std::move(stored));
    }
  }
  for (const auto& [id, key] : plain) {
    std::string sealed;
    try {
      sealed = seal_provider_key(c, key);
    } catch (const std::exception& e) {
      // No installation key this time: the key stays as it was, and the start goes on.
      log_line("[model_providers]", "cannot seal the API key of " + id + " now: " + e.what());
      continue;
    }
    Stmt(c, "UPDATE model_providers SET api_key = ?2 WHERE id = ?1").bind(1, id).bind(2, sealed).run();
  }
}

// ---- Command statements ---------------------------------------------------------------------

ModelProvider create_model_provider(Conn& c, std::string_view name) {
  const std::string trimmed = require_name(name);
  ModelProvider out;
  in_transaction(c, [&] {
    const auto now = c.now();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    const std::string first = "custom-" + std::to_string(ms);
    std::string id = first;
    auto taken = [&](const std::string& candidate) {
      Stmt st(c, "SELECT COUNT(*) FROM model_providers WHERE id = ?1");
      st.bind(1, candidate);
      return st.step() && st.int64(0) > 0;
    };
    for (int64_t n = 1; taken(id); ++n) id = first + "-" + std::to_string(n);
    const int64_t sort = query_int(c, "SELECT COALESCE(MAX(sort_order), -1) + 1 FROM model_providers");
    Stmt(c,
         "INSERT INTO model_providers (id, kind, name, anthropic_base_url, openai_base_url, api_key, "
         "models, model_map, enabled, sort_order, created_at) "
         "VALUES (?1, 'custom', ?2, '', '', '', '[]', '{}', 0, ?3, ?4)")
        .bind(1, id).bind(2, trimmed).bind(3, sort).bind(4, rfc3339(now)).run();
    out = load_model_provider(c, id);
  });
  return out;
}

ModelProvider update_model_provider(Conn& c, const ModelProviderEdit& e) {
  // The inputs are checked before the row is looked up, so a bad name on a missing id
  // reports the name.
  const std::string name = require_name(e.name);
  const std::string proxy_url = trim_unicode(e.proxy_url);
  if (!proxy_url.empty()) {
    if (auto err = proxy_url_error(proxy_url)) throw AppError::invalid(*err);
  }
  const std::string no_proxy = normalize_no_proxy(e.proxy_no_proxy);
  ModelProvider out;
  in_transaction(c, [&] {
    ModelProvider current = load_model_provider(c, e.id);
    if (current.kind != ModelProviderKind::kOauth && trim_unicode(e.anthropic_base_url).empty() &&
        trim_unicode(e.openai_base_url).empty() && trim_unicode(e.responses_base_url).empty()) {
      throw AppError::invalid("Anthropic / Chat Completions / Responses API 接口地址至少配置一个");
    }
    int64_t n = Stmt(c,
                     "UPDATE model_providers SET name=?2, anthropic_base_url=?3, openai_base_url=?4, "
                     "api_key=?5, models=?6, model_map=?7, model_context_windows=?8, proxy_mode=?9, "
                     "proxy_url=?10, proxy_no_proxy=?11, responses_base_url=?12 WHERE id=?1")
                    .bind(1, e.id).bind(2, name).bind(3, e.anthropic_base_url).bind(4, e.openai_base_url)
                    .bind(5, seal_provider_key(c, e.api_key)).bind(6, encode_models(e.models))
                    .bind(7, claude_model_map_to_json(e.model_map))
                    .bind(8, encode_windows(e.model_context_windows)).bind(9, to_wire(e.proxy_mode))
                    .bind(10, proxy_url).bind(11, no_proxy).bind(12, e.responses_base_url).run();
    if (n == 0) throw provider_not_found(e.id);
    out = load_model_provider(c, e.id);
  });
  return out;
}

void delete_model_provider(Conn& c, std::string_view id) {
  in_transaction(c, [&] {
    if (load_model_provider(c, id).kind != ModelProviderKind::kCustom) {
      throw AppError::invalid("内置/原生供应商不可删除");
    }
    Stmt(c, "DELETE FROM model_providers WHERE id = ?1").bind(1, id).run();
  });
}

void set_model_provider_enabled(Conn& c, std::string_view id, bool enabled) {
  in_transaction(c, [&] {
    Stmt kind(c, "SELECT kind FROM model_providers WHERE id = ?1");
    kind.bind(1, id);
    if (kind.step() && kind.text(0) == "oauth") throw AppError::invalid("OAuth 原生项不可停用");
    int64_t n = Stmt(c, "UPDATE model_providers SET enabled = ?2 WHERE id = ?1")
                    .bind(1, id).bind(2, int64_t{enabled ? 1 : 0}).run();
    if (n == 0) throw provider_not_found(id);
  });
}

ModelProvider set_model_provider_auth_style(Conn& c, std::string_view id, AnthropicAuthStyle style) {
  int64_t n = Stmt(c, "UPDATE model_providers SET auth_style = ?2 WHERE id = ?1")
                  .bind(1, id).bind(2, to_wire(style)).run();
  if (n == 0) throw provider_not_found(id);
  return load_model_provider(c, id);
}

ModelProvider update_oauth_login_command(Conn& c, std::string_view id, std::string_view login_args,
                                         std::string_view logout_args, std::string_view status_args,
                                         std::string_view usage_args) {
  ModelProvider out;
  in_transaction(c, [&] {
    if (load_model_provider(c, id).kind != ModelProviderKind::kOauth) {
      throw AppError::invalid("仅 OAuth 原生供应商可配置登录命令");
    }
    const std::string login = trim_unicode(login_args), logout = trim_unicode(logout_args),
                      status = trim_unicode(status_args), usage = trim_unicode(usage_args);
    if (login.empty() || logout.empty() || status.empty()) {
      throw AppError::invalid("登录/登出/状态命令均不能为空");
    }
    Stmt(c,
         "UPDATE model_providers SET oauth_login_args=?2, oauth_logout_args=?3, oauth_status_args=?4, "
         "oauth_usage_args=?5 WHERE id=?1")
        .bind(1, id).bind(2, login).bind(3, logout).bind(4, status).bind(5, usage).run();
    out = load_model_provider(c, id);
  });
  return out;
}

ModelProvider set_codex_usage_experimental(Conn& c, bool enabled) {
  Stmt(c, "UPDATE model_providers SET codex_usage_experimental_enabled = ?1 WHERE id = 'codex-oauth'")
      .bind(1, int64_t{enabled ? 1 : 0}).run();
  return load_model_provider(c, "codex-oauth");
}

ModelProvider save_codex_catalog(Conn& c, std::span<const std::string> models,
                                 const std::map<std::string, uint64_t>& context_windows,
                                 std::string_view catalog_text) {
  ModelProvider out;
  in_transaction(c, [&] {
    Stmt(c,
         "UPDATE model_providers SET models=?1, model_context_windows=?2, codex_model_catalog_json=?3 "
         "WHERE id='codex-oauth'")
        .bind(1, encode_models(models)).bind(2, encode_windows(context_windows)).bind(3, catalog_text).run();
    out = load_model_provider(c, "codex-oauth");
  });
  return out;
}

}  // namespace tw::store
