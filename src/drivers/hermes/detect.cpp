#include "drivers/hermes/detect.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <nlohmann/json.hpp>

#include "base/core/core.h"
#include "base/text/text.h"
#include "drivers/hermes/cli.h"
#include "drivers/hermes/hermes.h"
#include "drivers/launch/cli_path.h"
#include "platform/folders.h"
#include "platform/orphan_guard.h"
#include "platform/process.h"
#include "session/fs_util.h"

namespace tw::hermes {

namespace {

using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;

bool path_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// "+12" or "12" as an unsigned 32-bit number.
std::optional<uint32_t> read_u32(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint32_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// Playwright's browsers as Hermes's browser tool finds them on Linux.
bool browser_installed(const std::optional<fs::path>& home) {
  if (auto custom = platform::env_var("PLAYWRIGHT_BROWSERS_PATH"); custom && !custom->empty() && path_exists(*custom)) {
    return true;
  }
  if (home && path_exists(*home / ".cache" / "ms-playwright")) return true;
  return cli_path::find_on_path("agent-browser").has_value();
}

std::vector<HermesComponentStatus> components(const std::optional<std::string>& lsp_text,
                                              const std::vector<HermesLspServer>& servers) {
  std::optional<fs::path> home = platform::home_dir();
  auto on_path = [](std::string_view name) { return cli_path::find_on_path(name).has_value(); };
  return {
      {"browser", browser_installed(home), std::nullopt},
      {"node", (home && path_exists(*home / ".hermes" / "node")) || on_path("node"), std::nullopt},
      {"ripgrep", on_path("rg"), std::nullopt},
      {"ffmpeg", on_path("ffmpeg"), std::nullopt},
      {"computer_use", on_path("cua-driver"), std::nullopt},
      lsp_component(lsp_text, servers),
  };
}

template <class F>
auto or_default(F f, decltype(f()) fallback) -> decltype(f()) {
  try {
    return f();
  } catch (const std::exception&) {
    return fallback;
  }
}

// The string under `entry` of the top-level `key` mapping.
Json backend_of(std::string_view key) {
  YamlValue v = or_default([&] { return hermes_config_read_key(key); }, YamlValue());
  const YamlValue* b = v.find("backend");
  return b && b->is_string() ? Json(b->text()) : Json();
}

}  // namespace

HermesRun hermes_cli_output(const std::vector<std::string>& args, std::chrono::milliseconds timeout,
                            std::shared_ptr<platform::OrphanGuard> guard) {
  fs::path exe;
  try {
    exe = cli_path::configured_cli_binary(hermes::kHermesCli);
  } catch (const std::exception& e) {
    return {false, std::string("未找到已安装的 hermes: ") + e.what()};
  }
  platform::SpawnOptions o;
  o.program = exe.string();
  o.args = args;
  o.in = platform::Stdio::kNull;
  o.guard = std::move(guard);
  platform::RunOutput out;
  try {
    out = platform::run_to_completion(o, timeout);
  } catch (const std::exception& e) {
    return {false, std::string("启动 hermes 失败: ") + e.what()};
  }
  std::string text = lossy_utf8(out.out) + lossy_utf8(out.err);
  if (out.timed_out) {
    // A hung hermes would keep the page (or an install) waiting for ever.
    text += "hermes 在 " + std::to_string(timeout.count() / 1000) + " 秒内未结束,已终止";
    return {false, text};
  }
  return {out.status.success(), text};
}

std::optional<HermesLspServer> parse_lsp_list_line(std::string_view line) {
  line = helpers::trim_ascii(line);
  size_t open = line.find('[');
  if (open == std::string_view::npos) return std::nullopt;
  size_t close = line.find(']', open + 1);
  if (close == std::string_view::npos) return std::nullopt;
  HermesLspServer s;
  s.name = std::string(helpers::trim_ascii(line.substr(0, open)));
  s.status = std::string(helpers::trim_ascii(line.substr(open + 1, close - open - 1)));
  std::replace(s.status.begin(), s.status.end(), '-', '_');
  if (s.name.empty() || s.status.empty()) return std::nullopt;
  std::string_view rest = line.substr(close + 1);
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    std::string_view piece = helpers::trim_ascii(rest.substr(0, comma));
    while (!piece.empty() && piece.front() == '.') piece.remove_prefix(1);
    if (!piece.empty()) s.extensions.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return s;
}

HermesComponentStatus lsp_component(const std::optional<std::string>& text,
                                    const std::vector<HermesLspServer>& servers) {
  HermesComponentStatus row{"lsp", false, std::nullopt};
  if (!text) return row;
  std::optional<std::pair<uint32_t, uint32_t>> count;
  size_t i = 0;
  const std::string& t = *text;
  while (!count && i < t.size()) {
    while (i < t.size() && std::isspace(static_cast<unsigned char>(t[i]))) ++i;
    size_t start = i;
    while (i < t.size() && !std::isspace(static_cast<unsigned char>(t[i]))) ++i;
    std::string_view word(t.data() + start, i - start);
    auto keep = [](char c) { return (c >= '0' && c <= '9') || c == '/'; };
    while (!word.empty() && !keep(word.front())) word.remove_prefix(1);
    while (!word.empty() && !keep(word.back())) word.remove_suffix(1);
    size_t slash = word.find('/');
    if (slash == std::string_view::npos) continue;
    auto n = read_u32(word.substr(0, slash)), m = read_u32(word.substr(slash + 1));
    if (n && m && *m != 0) count = std::pair{*n, *m};
  }
  if (!count) {
    uint32_t n = 0, missing = 0;
    for (const auto& s : servers) {
      if (s.status == "installed") ++n;
      if (s.status == "missing") ++missing;
    }
    count = std::pair{n, n + missing};
  }
  if (count->second == 0) return row;
  row.detail = std::to_string(count->first) + "/" + std::to_string(count->second) + " 已装";
  row.installed = count->first == count->second;
  return row;
}

std::optional<std::vector<std::string>> yaml_string_list(const YamlValue& value) {
  if (value.own_kind() == YamlValue::Kind::kString) return std::vector<std::string>{value.text()};
  if (value.own_kind() != YamlValue::Kind::kSeq) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& item : value.items()) {
    if (item.is_string()) out.push_back(item.text());
  }
  return out;
}

bool gateway_text_running(std::string_view text) {
  std::string lower;
  for (char c : text) lower += char(std::tolower(static_cast<unsigned char>(c)));
  return lower.find("running") != std::string::npos && lower.find("not running") == std::string::npos &&
         lower.find("stopped") == std::string::npos;
}

OJson detect_hermes(std::shared_ptr<platform::OrphanGuard> guard) {
  OJson s;
  s["installed"] = or_default(
      [] { return !cli_path::configured_cli_binary(hermes::kHermesCli).empty(); }, false);
  HermesRun version = hermes_cli_output({"--version"}, kHermesQueryTimeout, guard);
  std::optional<std::string> token = version.ok ? cli_path::cli_version_token(version.text) : std::nullopt;
  s["version"] = token ? OJson(*token) : OJson();
  s["env_keys"] = or_default([] { return hermes_env_keys(); }, {});

  HermesRun lsp = hermes_cli_output({"lsp", "list"}, kHermesQueryTimeout, guard);
  std::vector<HermesLspServer> servers;
  if (lsp.ok) {
    for_each_line(lsp.text, [&](std::string_view line, size_t) {
      if (auto server = parse_lsp_list_line(line)) servers.push_back(std::move(*server));
    });
  }
  OJson comps = OJson::array();
  for (const auto& c : components(lsp.ok ? std::optional(lsp.text) : std::nullopt, servers)) {
    comps.push_back({{"id", c.id}, {"installed", c.installed}, {"detail", c.detail ? OJson(*c.detail) : OJson()}});
  }
  s["components"] = std::move(comps);
  OJson lsp_rows = OJson::array();
  for (const auto& l : servers) lsp_rows.push_back({{"name", l.name}, {"status", l.status}, {"extensions", l.extensions}});
  s["lsp_servers"] = std::move(lsp_rows);

  s["web_backend"] = backend_of("web");
  s["terminal_backend"] = backend_of("terminal");
  auto entry_list = [](std::string_view key, std::string_view entry) -> std::optional<std::vector<std::string>> {
    YamlValue v = or_default([&] { return hermes_config_read_key(key); }, YamlValue());
    const YamlValue* e = v.find(entry);
    return e ? yaml_string_list(*e) : std::nullopt;
  };
  auto cli = entry_list("platform_toolsets", "cli");
  s["cli_toolsets"] = cli ? OJson(*cli) : OJson();
  s["disabled_toolsets"] = entry_list("agent", "disabled_toolsets").value_or(std::vector<std::string>{});
  YamlValue delegation = or_default([] { return hermes_config_read_key("delegation"); }, YamlValue());
  s["delegation"] = OJson::parse(delegation.to_json().value_or(Json()).dump());

  HermesRun gw = hermes_cli_output({"gateway", "status"}, kHermesQueryTimeout, guard);
  s["gateway"] = {{"running", gw.ok && gateway_text_running(gw.text)}, {"service_installed", false}, {"raw", gw.text}};
  s["os"] = "linux";
  return s;
}

}  // namespace tw::hermes
