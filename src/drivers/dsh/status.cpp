// What the installed dsh is and can do: its version and folders, the plugins of its web
// profile and the features they give, and installing or removing a plugin with dsh's own
// plugin command.
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/core/core.h"
#include "base/json/limited.h"
#include "drivers/dsh/dsh.h"
#include "drivers/dsh/json_access.h"
#include "drivers/launch/cli_path.h"

namespace tw::dsh {

using namespace detail;
namespace fs = std::filesystem;

std::optional<std::string> parse_version_token(std::string_view text) { return cli_path::cli_version_token(text); }

fs::path dsh_profile_dir(const fs::path& dsh_home) { return dsh_home / "profiles" / "web"; }

DshStatus dsh_page_status(const fs::path& dsh_home, const std::optional<fs::path>& exe,
                          std::chrono::milliseconds version_timeout) {
  DshStatus s;
  s.dsh_home = lossy_utf8(dsh_home.string());
  s.profile_dir = lossy_utf8(dsh_profile_dir(dsh_home).string());
  if (!exe) return s;
  s.installed = true;
  s.resolved_path = lossy_utf8(exe->string());
  platform::SpawnOptions options;
  options.program = exe->string();
  options.args = {"--version"};
  try {
    // A dsh that hangs must not hold the settings page: past the limit its group is
    // killed and the version stays unknown.
    auto run = platform::run_to_completion(options, version_timeout);
    if (!run.timed_out && run.status.success()) s.version = parse_version_token(lossy_utf8(run.out));
  } catch (const std::exception&) {
    // Not startable: no version.
  }
  return s;
}

nlohmann::ordered_json dsh_status_to_json(const DshStatus& s) {
  using OJson = nlohmann::ordered_json;
  OJson out = OJson::object();
  out["installed"] = s.installed;
  out["version"] = s.version ? OJson(*s.version) : OJson();
  out["resolvedPath"] = s.resolved_path ? OJson(*s.resolved_path) : OJson();
  out["dshHome"] = s.dsh_home;
  out["profileDir"] = s.profile_dir;
  return out;
}

std::vector<DshPlugin> dsh_installed_plugins(const fs::path& dsh_home) {
  const fs::path manifest = dsh_profile_dir(dsh_home) / "package.json";
  std::error_code ec;
  if (!fs::is_regular_file(manifest, ec)) return {};
  std::ifstream in(manifest, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  if (!in.good() && !in.eof()) {
    throw AppError::io("读取 " + lossy_utf8(manifest.string()) + " 失败: " + std::strerror(errno));
  }
  Json value;
  try {
    value = tw::json::parse_limited<Json>(text.str());
  } catch (const std::exception& e) {
    throw AppError::invalid(lossy_utf8(manifest.string()) + " 不是有效 JSON: " + e.what());
  }
  std::vector<std::string> bundles;
  if (const Json* list = array_ptr(field(field(field(value, "dsh"), "profile"), "bundles"))) {
    for (const auto& b : *list) {
      if (b.is_string()) bundles.push_back(b.get<std::string>());
    }
  }
  std::vector<DshPlugin> out;
  const Json* deps = field(value, "dependencies");
  if (deps == nullptr || !deps->is_object()) return out;
  for (const auto& [name, version] : deps->items()) {
    out.push_back({name, version.is_string() ? version.get<std::string>() : std::string(),
                   std::find(bundles.begin(), bundles.end(), name) != bundles.end()});
  }
  std::stable_sort(out.begin(), out.end(), [](const DshPlugin& a, const DshPlugin& b) { return a.name < b.name; });
  return out;
}

Json dsh_plugins_to_json(const std::vector<DshPlugin>& plugins) {
  Json out = Json::array();
  for (const auto& p : plugins) {
    Json o = Json::object();
    o["name"] = p.name;
    o["version"] = p.version;
    o["isBundle"] = p.is_bundle;
    out.push_back(std::move(o));
  }
  return out;
}

nlohmann::ordered_json dsh_features(const std::vector<DshPlugin>& installed) {
  using OJson = nlohmann::ordered_json;
  struct Row { const char* id; const char* category; const char* package; };
  static constexpr Row kRows[] = {{"mcp", "mcpServers", "@deepseek-ai/dsh-mcp-client"},
                                  {"skills", "skills", nullptr},
                                  {"memory", "memory", nullptr}};
  OJson out = OJson::array();
  for (const auto& row : kRows) {
    const bool builtin = row.package == nullptr;
    std::string state = builtin ? "builtin" : "missing";
    if (!builtin) {
      for (const auto& p : installed) {
        if (p.name == row.package) state = "installed";
      }
    }
    OJson o = OJson::object();
    o["featureId"] = row.id;
    o["package"] = row.package ? OJson(row.package) : OJson();
    o["builtin"] = builtin;
    o["state"] = state;
    o["settingsCategory"] = row.category;
    out.push_back(std::move(o));
  }
  return out;
}

std::vector<std::string> dsh_plugin_argv(std::string_view operation, std::string_view package) {
  if (package.empty() || package.front() == '-') throw AppError::invalid("非法插件包名: " + std::string(package));
  return {"plugin", "--profile", "web", std::string(operation), std::string(package)};
}

namespace {

// The last `limit` bytes of the trimmed text, moved forward to a character boundary.
std::string tail_of(std::string_view raw, size_t limit) {
  std::string text = lossy_utf8(raw);
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  size_t b = 0, e = text.size();
  while (b < e && is_space(text[b])) ++b;
  while (e > b && is_space(text[e - 1])) --e;
  std::string_view t(text.data() + b, e - b);
  if (t.size() <= limit) return std::string(t);
  size_t cut = t.size() - limit;
  while (cut < t.size() && (static_cast<unsigned char>(t[cut]) & 0xC0) == 0x80) ++cut;
  return std::string(t.substr(cut));
}

}  // namespace

std::string dsh_plugin_error_text(std::string_view operation, std::string_view err, std::string_view out,
                                  std::optional<int> code) {
  std::string e = tail_of(err, 2000), o = tail_of(out, 2000);
  if (!e.empty() && !o.empty()) return e + "\n" + o;
  if (!e.empty()) return e;
  if (!o.empty()) return o;
  return "dsh plugin " + std::string(operation) + " 退出码 " + (code ? "Some(" + std::to_string(*code) + ")" : "None");
}

namespace {
std::mutex g_plugin_mu;
}  // namespace

void dsh_plugin_command(std::string_view operation, std::string_view package, const fs::path& exe,
                        std::chrono::milliseconds timeout) {
  auto args = dsh_plugin_argv(operation, package);
  // Two runs on one profile would fight over its package.json and node_modules.
  std::unique_lock lock(g_plugin_mu, std::try_to_lock);
  if (!lock.owns_lock()) throw AppError::invalid("已有 dsh 插件命令在运行，请等它结束后再试");
  platform::SpawnOptions options;
  options.program = exe.string();
  options.args = std::move(args);
  platform::RunOutput run;
  try {
    run = platform::run_to_completion(options, timeout);
  } catch (const std::exception& e) {
    throw AppError::io("启动 dsh plugin " + std::string(operation) + " 失败: " + e.what());
  }
  if (run.timed_out) {
    // The group was killed; the error has the shape of any other failed run.
    throw AppError::invalid(dsh_plugin_error_text(operation, run.err, run.out, run.status.code));
  }
  if (run.status.success()) return;
  throw AppError::invalid(dsh_plugin_error_text(operation, run.err, run.out, run.status.code));
}

}  // namespace tw::dsh
