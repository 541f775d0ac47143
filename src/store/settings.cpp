// `app_settings`: the generic key/value operations and the typed accessors. Reading a
// setting never fails on its stored value; only database failures reach the caller.
#include <charconv>

#include <nlohmann/json.hpp>

#include "base/json/limited.h"
#include "store/db.h"
#include "store/providers.h"
#include "store/shares.h"

namespace tw::store {

std::optional<std::string> get_setting(Conn& c, std::string_view key) {
  Stmt st(c, "SELECT value FROM app_settings WHERE key = ?1");
  st.bind(1, key);
  if (!st.step()) return std::nullopt;
  return st.text(0);
}

void set_setting(Conn& c, std::string_view key, std::string_view value) {
  Stmt(c,
       "INSERT INTO app_settings(key, value) VALUES(?1, ?2) "
       "ON CONFLICT(key) DO UPDATE SET value = excluded.value")
      .bind(1, key).bind(2, value).run();
}

void set_or_delete_setting(Conn& c, std::string_view key, const std::optional<std::string>& value) {
  if (value) return set_setting(c, key, *value);
  Stmt(c, "DELETE FROM app_settings WHERE key = ?1").bind(1, key).run();
}

CliKind get_cli_kind(Conn& c) {
  std::optional<std::string> stored = get_setting(c, "cli_kind");
  if (!stored) return CliKind::kClaude;
  try {
    return enum_from_str<CliKind>(*stored);
  } catch (const json::Error& e) {
    log_line("[get_cli_kind]", "unparseable value " + *stored + ": " + e.what() +
                                   " — falling back to default");
    return CliKind::kClaude;
  }
}

void set_cli_kind(Conn& c, CliKind kind) { set_setting(c, "cli_kind", to_wire(kind)); }

namespace {
// The stored object of family → path; anything unreadable counts as empty.
nlohmann::ordered_json read_cli_paths(Conn& c) {
  std::optional<std::string> stored = get_setting(c, "cli_paths");
  if (!stored) return nlohmann::ordered_json::object();
  try {
    auto v = tw::json::parse_limited<nlohmann::ordered_json>(*stored);
    if (!v.is_object()) return nlohmann::ordered_json::object();
    for (const auto& [k, item] : v.items()) {
      if (!item.is_string()) return nlohmann::ordered_json::object();
    }
    return v;
  } catch (const nlohmann::json::exception&) {
    return nlohmann::ordered_json::object();
  }
}
}  // namespace

std::optional<std::string> get_cli_path(Conn& c, CliKind kind) {
  auto obj = read_cli_paths(c);
  auto it = obj.find(std::string(to_wire(kind)));
  if (it == obj.end()) return std::nullopt;
  std::string path = trim_unicode(it->get<std::string>());
  if (path.empty()) return std::nullopt;
  return path;
}

void set_cli_path(Conn& c, CliKind kind, const std::optional<std::string>& path) {
  auto obj = read_cli_paths(c);
  std::string key(to_wire(kind));
  std::string trimmed = path ? trim_unicode(*path) : std::string();
  if (!trimmed.empty()) obj[key] = trimmed; else obj.erase(key);
  set_setting(c, "cli_paths", obj.dump());
}

std::string env_var_to_json(const EnvVar& v) {
  std::string s = "{\"key\":";
  json::write_string(s, v.key);
  s += ",\"value\":";
  json::write_string(s, v.value);
  return s + "}";
}

bool is_valid_env_key(std::string_view key) {
  if (key.empty()) return false;
  auto alpha = [](char ch) { return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || ch == '_'; };
  if (!alpha(key[0])) return false;
  for (char ch : key.substr(1)) {
    if (!alpha(ch) && !(ch >= '0' && ch <= '9')) return false;
  }
  return true;
}

std::vector<EnvVar> sanitize_env_vars(std::vector<EnvVar> vars) {
  std::vector<EnvVar> out;
  for (auto& v : vars) {
    v.key = trim_unicode(v.key);
    if (is_valid_env_key(v.key)) out.push_back(std::move(v));
  }
  return out;
}

namespace {
EnvVar env_var_from_node(const json::Node& n) {
  EnvVar v;
  json::Record("EnvVar").required("key", v.key, json::as_string).required("value", v.value, json::as_string).read(n);
  return v;
}
}  // namespace

namespace {

// The stored list as written, values still sealed (or plain, from an earlier version).
std::optional<std::vector<EnvVar>> stored_env_vars(Conn& c) {
  std::optional<std::string> stored = get_setting(c, "env_vars");
  if (!stored) return std::nullopt;
  try {
    return json::read_text(*stored, [](const json::Node& n) { return json::as_list(n, env_var_from_node); });
  } catch (const json::Error& e) {
    log_line("[get_env_vars]", std::string("stored env_vars rejected (") + e.what() + ") — treating as empty");
    return std::nullopt;
  }
}

// Values are where users put API keys: sealed like provider keys. Names stay readable.
void write_env_vars(Conn& c, const std::vector<EnvVar>& sealed) {
  if (sealed.empty()) return set_or_delete_setting(c, "env_vars", std::nullopt);
  std::string s = "[";
  for (size_t k = 0; k < sealed.size(); ++k) {
    if (k) s += ',';
    s += env_var_to_json(sealed[k]);
  }
  set_setting(c, "env_vars", s + "]");
}

// Nullopt for a value that is not sealed yet (written in the clear by an earlier version).
std::optional<std::string> open_env_value(Conn& c, const EnvVar& v) {
  if (v.value.empty()) return std::string();
  try {
    return c.sealer().open(v.value);
  } catch (const std::exception&) {
    // Sealed under another installation's key (a copied database): the user enters it again.
    log_line("[get_env_vars]", "the value of " + v.key + " cannot be unsealed on this installation; reading it as empty");
    return std::string();
  }
}

}  // namespace

std::vector<EnvVar> get_env_vars(Conn& c) {
  auto stored = stored_env_vars(c);
  if (!stored) return {};
  for (auto& v : *stored) {
    if (auto clear = open_env_value(c, v)) v.value = std::move(*clear);
  }
  return sanitize_env_vars(std::move(*stored));
}

void set_env_vars(Conn& c, std::vector<EnvVar> vars) {
  auto clean = sanitize_env_vars(std::move(vars));
  for (auto& v : clean) {
    if (!v.value.empty()) v.value = c.sealer().seal(v.value);
  }
  write_env_vars(c, clean);
}

void seal_plain_env_vars(Conn& c) {
  auto stored = stored_env_vars(c);
  if (!stored) return;
  bool changed = false;
  for (auto& v : *stored) {
    if (v.value.empty() || open_env_value(c, v)) continue;
    try {
      v.value = c.sealer().seal(v.value);
      changed = true;
    } catch (const std::exception& e) {
      // No installation key this time: the values stay as they were, and the start goes on.
      log_line("[get_env_vars]", std::string("cannot seal the environment variables now: ") + e.what());
      return;
    }
  }
  if (changed) write_env_vars(c, *stored);
}

ShareConfig get_share_config(Conn& c) {
  ShareConfig s;
  s.server_url = get_setting(c, "share_server_url").value_or("");
  s.access_key = open_secret(c, "share_access_key", get_setting(c, "share_access_key").value_or(""));
  return s;
}

void set_share_config(Conn& c, const ShareConfig& config) {
  set_setting(c, "share_server_url", config.server_url);
  set_setting(c, "share_access_key", seal_secret(c, config.access_key));
}

namespace {
bool on_unless_false(Conn& c, std::string_view key) { return get_setting(c, key) != "false"; }
bool off_unless_true(Conn& c, std::string_view key) { return get_setting(c, key) == "true"; }
void set_flag(Conn& c, std::string_view key, bool on) { set_setting(c, key, on ? "true" : "false"); }

bool valid_unit(std::string_view u) { return u == "hours" || u == "days" || u == "months"; }
}  // namespace

AutoArchiveConfig get_auto_archive_config(Conn& c) {
  AutoArchiveConfig a;
  a.enabled = on_unless_false(c, "auto_archive_enabled");
  if (auto count = get_setting(c, "auto_archive_count")) {
    std::string_view s = *count;
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    uint32_t n = 0;
    auto r = std::from_chars(s.data(), s.data() + s.size(), n);
    bool whole = r.ec == std::errc() && r.ptr == s.data() + s.size() && !s.empty() &&
                 s[0] >= '0' && s[0] <= '9';
    a.count = whole && n != 0 ? n : 7;
  }
  if (auto unit = get_setting(c, "auto_archive_unit"); unit && valid_unit(*unit)) a.unit = *unit;
  return a;
}

void set_auto_archive_config(Conn& c, const AutoArchiveConfig& config) {
  in_transaction(c, [&] {
    set_flag(c, "auto_archive_enabled", config.enabled);
    set_setting(c, "auto_archive_count", std::to_string(config.count));
    set_setting(c, "auto_archive_unit", valid_unit(config.unit) ? config.unit : "days");
  });
}

bool get_keepalive_on_screen_off(Conn& c) { return on_unless_false(c, "keepalive_on_screen_off"); }
void set_keepalive_on_screen_off(Conn& c, bool on) { set_flag(c, "keepalive_on_screen_off", on); }
bool get_account_usage_enabled(Conn& c) { return on_unless_false(c, "account_usage_enabled"); }
void set_account_usage_enabled(Conn& c, bool on) { set_flag(c, "account_usage_enabled", on); }
bool get_code_checkpoints_enabled(Conn& c) { return on_unless_false(c, "code_checkpoints_enabled"); }
void set_code_checkpoints_enabled(Conn& c, bool on) { set_flag(c, "code_checkpoints_enabled", on); }
bool get_example_workspace_seeded(Conn& c) { return off_unless_true(c, "example_workspace_seeded"); }
void set_example_workspace_seeded(Conn& c, bool on) { set_flag(c, "example_workspace_seeded", on); }

std::string_view cli_family_label(CliKind kind) {
  switch (kind) {
    case CliKind::kClaude: return "Claude Code";
    case CliKind::kCodex: return "Codex";
    case CliKind::kOpencode: return "OpenCode";
    case CliKind::kKimi: return "Kimi Code";
    case CliKind::kQoder: return "Qoder";
    case CliKind::kHermes: return "Hermes";
    case CliKind::kPi: return "Pi";
    case CliKind::kDsh: return "dsh";
  }
  return "unknown";
}

}  // namespace tw::store
