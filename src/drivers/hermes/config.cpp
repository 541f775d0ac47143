// Reading and rewriting Hermes's config.yaml and .env, the model block Hermes starts with
// and the check of the provider model a task starts with.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <unordered_set>

#include "base/config_files/config_files.h"
#include "base/core/core.h"
#include "base/text/text.h"
#include "drivers/hermes/cli.h"
#include "drivers/hermes/env.h"
#include "drivers/hermes/hermes.h"
#include "drivers/launch/cli_path.h"

namespace tw::hermes {

namespace {

[[noreturn]] void fail_io(const std::error_code& ec) { throw AppError::io(ec.message()); }

// The file's text, or nothing when it does not exist.
std::optional<std::string> read_text(const fs::path& path) {
  std::error_code ec;
  std::optional<std::string> text = read_file(path, ec);
  if (!text && ec == std::errc::no_such_file_or_directory) return std::nullopt;
  if (!text) fail_io(ec);
  if (!is_valid_utf8(*text)) throw AppError::io("stream did not contain valid UTF-8");
  return text;
}

// Replaces `path`'s content; a file that does not exist yet is made 0600 first, so the
// key it holds is never readable by others, and removed again when the write fails.
void write_private(const fs::path& path, std::string_view bytes, bool force_private) {
  std::error_code ec;
  bool existed = fs::exists(fs::symlink_status(path, ec));
  if (!existed || force_private) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) fail_io({errno, std::system_category()});
    int rc = ::fchmod(fd, 0600);
    int err = errno;
    ::close(fd);
    if (rc != 0) fail_io({err, std::system_category()});
  }
  try {
    config_files::replace_file(path, bytes);
  } catch (const std::system_error& e) {
    if (!existed) fs::remove(path, ec);
    fail_io(e.code());
  }
}

fs::path backup_path(const fs::path& path) {
  fs::path out = path;
  out.replace_extension("yaml.bak");
  return out;
}

void write_document(const fs::path& path, const YamlValue& doc) {
  std::string text;
  try {
    text = emit_yaml(doc);
  } catch (const std::exception& e) {
    throw AppError::internal(e.what());
  }
  std::error_code ec;
  if (fs::exists(fs::symlink_status(path, ec))) {
    std::optional<std::string> old = read_file(path, ec);
    if (!old) fail_io(ec ? ec : std::make_error_code(std::errc::no_such_file_or_directory));
    write_private(backup_path(path), *old, true);
  }
  if (fs::path parent = path.parent_path(); !parent.empty() && !fs::exists(parent)) {
    fs::create_directories(parent, ec);
    if (ec) fail_io(ec);
    fs::permissions(parent, fs::perms::owner_all, fs::perm_options::replace, ec);
  }
  write_private(path, text, false);
}

// .env lines: "\n" separates, a "\r" right before it belongs to the separator, and a
// final "\n" starts no further line.
std::vector<std::string> split_env_lines(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.emplace_back(text.substr(start));
      break;
    }
    size_t end = nl;
    if (end > start && text[end - 1] == '\r') --end;
    lines.emplace_back(text.substr(start, end - start));
    start = nl + 1;
  }
  return lines;
}

// The name a line defines, or nothing for a comment or a line without "=".
std::optional<std::string> defined_name(std::string_view line) {
  std::string_view t = helpers::trim_ascii(line);
  if (t.empty() || t.front() == '#') return std::nullopt;
  size_t eq = line.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  return std::string(helpers::trim_ascii(line.substr(0, eq)));
}

std::optional<std::string> read_env(const fs::path& path) {
  std::error_code ec;
  std::optional<std::string> text = read_file(path, ec);
  if (!text && ec != std::errc::no_such_file_or_directory) fail_io(ec);
  if (text && !is_valid_utf8(*text)) throw AppError::io("stream did not contain valid UTF-8");
  return text;
}

}  // namespace

fs::path hermes_home() {
  return cli_path::cli_config_home(hermes::kHermesCli);
}
fs::path hermes_config_path() { return hermes_home() / "config.yaml"; }
fs::path hermes_env_path() { return hermes_home() / ".env"; }

YamlValue load_hermes_yaml(const fs::path& path) {
  std::optional<std::string> text = read_text(path);
  if (!text || helpers::trim_ascii(*text).empty()) return YamlValue::mapping();
  std::optional<YamlValue> doc;
  try {
    doc = parse_yaml(*text);
  } catch (const std::exception& e) {
    throw AppError::invalid(std::string("config.yaml 解析失败: ") + e.what());
  }
  return doc ? std::move(*doc) : YamlValue::mapping();
}

YamlValue hermes_yaml_get(const fs::path& path, std::string_view key) {
  YamlValue doc = load_hermes_yaml(path);
  const YamlValue* v = doc.find(key);
  return v ? *v : YamlValue::null();
}

void hermes_yaml_update(const fs::path& path, std::string_view key,
                        const std::function<std::optional<YamlValue>(const YamlValue&)>& change) {
  config_files::with_file_edit_lock(path, [&] {
    YamlValue doc = load_hermes_yaml(path);
    const YamlValue* cur = doc.find(key);
    std::optional<YamlValue> next = change(cur ? *cur : YamlValue::null());
    if (!next) return;
    if (!doc.is_map()) throw AppError::invalid("config.yaml 顶层不是 mapping");
    if (next->is_null()) {
      doc.swap_remove(key);
    } else {
      doc.insert(key, std::move(*next));
    }
    write_document(path, doc);
  });
}

void hermes_yaml_set(const fs::path& path, std::string_view key, YamlValue value) {
  hermes_yaml_update(path, key, [&](const YamlValue&) { return std::optional<YamlValue>(value); });
}

YamlValue hermes_config_read_key(std::string_view key) { return hermes_yaml_get(hermes_config_path(), key); }
void hermes_config_write_key(std::string_view key, YamlValue value) {
  hermes_yaml_set(hermes_config_path(), key, std::move(value));
}

bool env_name_valid(std::string_view name) {
  if (name.empty() || name[0] < 'A' || name[0] > 'Z') return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; });
}

void env_file_set(const fs::path& path, std::string_view name, std::string_view value) {
  if (!env_name_valid(name)) throw AppError::invalid("非法 env KEY: " + std::string(name));
  // A NUL would end the value early for every reader of the file.
  if (value.find('\0') != std::string_view::npos) {
    throw AppError::invalid("环境变量的值不能包含 NUL: " + std::string(name));
  }
  config_files::with_file_edit_lock(path, [&] {
    std::vector<std::string> lines = split_env_lines(read_env(path).value_or(""));
    bool matched = false;
    for (auto& line : lines) {
      if (defined_name(line) == name) {
        line = std::string(name) + "=" + std::string(value);
        matched = true;
      }
    }
    if (!matched) lines.push_back(std::string(name) + "=" + std::string(value));
    hermes_env::write_env_file(path, lines);
  });
}

void env_file_unset(const fs::path& path, std::string_view name) {
  config_files::with_file_edit_lock(path, [&] {
    std::optional<std::string> text = read_env(path);
    if (!text) return;
    std::vector<std::string> kept;
    for (auto& line : split_env_lines(*text)) {
      if (defined_name(line) != name) kept.push_back(std::move(line));
    }
    hermes_env::write_env_file(path, kept);
  });
}

std::vector<std::string> env_file_keys(const fs::path& path) {
  std::vector<std::string> names;
  std::optional<std::string> text = read_env(path);
  if (!text) return names;
  for (const auto& line : split_env_lines(*text)) {
    if (auto n = defined_name(line)) names.push_back(std::move(*n));
  }
  return names;
}

std::vector<std::string> hermes_env_keys() { return env_file_keys(hermes_env_path()); }

bool hermes_model_block_ready(const YamlValue& model, const std::vector<std::string>& env_names) {
  auto non_blank = [](const YamlValue* v) { return v && v->is_string() && !helpers::trim_ascii(v->text()).empty(); };
  if (!non_blank(model.find("default"))) return false;
  if (non_blank(model.find("api_key"))) return true;
  static const std::unordered_set<std::string_view> known = {
      "HF_TOKEN",          "GLM_API_KEY",        "XAI_API_KEY",        "KIMI_API_KEY",
      "QWEN_API_KEY",      "OPENCODE_ZEN_API_KEY", "ARCEAI_API_KEY",   "XIAOMI_API_KEY",
      "UPSTAGE_API_KEY",   "OLLAMA_API_KEY",     "ANTHROPIC_API_KEY",  "FIREWORKS_API_KEY",
      "OPENROUTER_API_KEY", "MINIMAX_CN_API_KEY", "OPENCODE_GO_API_KEY", "OPENAI_API_KEY",
      "GOOGLE_API_KEY",    "GEMINI_API_KEY",     "NOVITA_API_KEY",     "MINIMAX_API_KEY",
      "DEEPSEEK_API_KEY",  "MOONSHOT_API_KEY"};
  return std::any_of(env_names.begin(), env_names.end(), [](const std::string& n) {
    return known.contains(n) || (n.starts_with("HERMES_CUSTOM_") && n.ends_with("_API_KEY"));
  });
}

bool hermes_provider_configured() {
  YamlValue model;
  std::vector<std::string> names;
  try {
    model = hermes_config_read_key("model");
  } catch (const std::exception&) {
    // An unreadable configuration means no usable provider.
  }
  try {
    names = hermes_env_keys();
  } catch (const std::exception&) {
    // No readable .env: no key is set there.
  }
  return hermes_model_block_ready(model, names);
}

bool hermes_write_model_block(const store::ModelProvider& provider, std::string_view model) {
  std::string_view url = helpers::trim_ascii(provider.openai_base_url), key = helpers::trim_ascii(provider.api_key), name = helpers::trim_ascii(model);
  if (url.empty() || key.empty() || name.empty()) return false;
  YamlValue block = YamlValue::mapping();
  block.insert("api_key", YamlValue::string(std::string(key)));
  block.insert("base_url", YamlValue::string(std::string(url)));
  block.insert("default", YamlValue::string(std::string(name)));
  block.insert("provider", YamlValue::string("custom"));
  bool written = false;
  // Hermes starts often; rewriting an unchanged block would replace the user's backup
  // with a copy of the same file each time.
  const fs::path path = hermes_config_path();
  hermes_yaml_update(path, "model", [&](const YamlValue& cur) -> std::optional<YamlValue> {
    if (cur == block) return std::nullopt;
    // The key comes from our store, where it is sealed: the file that receives it is the
    // user's alone before the key is in it (the rewrite keeps the file's mode).
    std::error_code ec;
    if (fs::exists(fs::symlink_status(path, ec))) {
      fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, ec);
      if (ec) fail_io(ec);
    }
    written = true;
    return block;
  });
  return written;
}

void check_hermes_launch_model(const std::vector<store::ModelProvider>& providers,
                               const std::optional<std::string>& model) {
  if (!model) return;
  auto slash = model->find('/');
  if (slash == std::string::npos || slash == 0 || slash + 1 == model->size()) return;
  const std::string id = model->substr(0, slash);
  for (auto& p : providers) {
    if (p.id != id) continue;
    if (helpers::trim_ascii(p.openai_base_url).empty() || helpers::trim_ascii(p.api_key).empty())
      throw AppError::invalid(acp::acp_provider_incomplete_text("Hermes", p.name));
    return;
  }
  throw AppError::invalid(acp::acp_provider_gone_text(id));
}

}  // namespace tw::hermes
