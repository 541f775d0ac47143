// Agent preset listing. preset.yml is read with the YAML core schema's typing rules, so
// that `name: 123` is a number (and leaves the name empty) while `name: "123"` is text.
#include "drivers/dsh/presets.h"

#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "base/core/core.h"
#include "base/json/json.h"
#include "base/text/text.h"
#include "dispatch/app.h"
#include "dispatch/args.h"
#include "dispatch/dispatcher.h"
#include "dispatch/reply.h"
#include "dispatch/state.h"
#include "drivers/dsh/cli.h"
#include "drivers/launch/cli_path.h"
#include "platform/folders.h"
#include "store/enums.h"
#include "store/settings.h"

namespace tw::presets {

namespace {

// A plain scalar that the core schema types as something other than text.
bool is_typed_plain(const std::string& s) {
  static const std::regex kNonText(
      R"(^(~|null|Null|NULL|true|True|TRUE|false|False|FALSE|[-+]?[0-9]+|0o[0-7]+|0x[0-9a-fA-F]+|)"
      R"([-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?|[-+]?\.(inf|Inf|INF)|\.nan|\.NaN|\.NAN)$)");
  return s.empty() || std::regex_match(s, kNonText);
}

// Quoted scalars carry the non-specific tag "!"; plain ones "?"; an explicit tag stands
// for the value it tags, so it is typed by its text like a plain scalar.
bool is_quoted(const YAML::Node& n) { return n.Tag() == "!" || n.Tag() == "tag:yaml.org,2002:str" || n.Tag() == "!!str"; }

std::optional<std::string> yaml_text(const YAML::Node& n) {
  if (!n.IsScalar()) return std::nullopt;
  const std::string& s = n.Scalar();
  if (!is_quoted(n) && is_typed_plain(s)) return std::nullopt;
  return s;
}

std::optional<double> yaml_number(const YAML::Node& n) {
  if (!n.IsScalar() || is_quoted(n)) return std::nullopt;
  std::string s = n.Scalar();
  static const std::regex kInt(R"(^[-+]?[0-9]+$)");
  static const std::regex kOct(R"(^0o[0-7]+$)");
  static const std::regex kHex(R"(^0x[0-9a-fA-F]+$)");
  static const std::regex kFloat(R"(^[-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?$)");
  if (std::regex_match(s, kInt) || std::regex_match(s, kFloat)) return std::strtod(s.c_str(), nullptr);
  if (std::regex_match(s, kOct)) return static_cast<double>(std::strtoull(s.c_str() + 2, nullptr, 8));
  if (std::regex_match(s, kHex)) return static_cast<double>(std::strtoull(s.c_str() + 2, nullptr, 16));
  std::string body = s;
  bool negative = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.erase(0, 1);
  }
  if (body == ".inf" || body == ".Inf" || body == ".INF") return negative ? -INFINITY : INFINITY;
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return NAN;
  return std::nullopt;
}

void read_preset_yml(const fs::path& file, AgentPreset& p) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return;
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  if (!helpers::is_valid_utf8(text)) return;
  YAML::Node doc;
  try {
    doc = YAML::Load(text);
  } catch (const std::exception&) {
    return;
  }
  if (!doc.IsMap()) return;
  try {
    if (auto n = doc["name"]) p.name = yaml_text(n);
    if (auto n = doc["description"]) p.description = yaml_text(n);
    if (auto n = doc["order"]) p.order = yaml_number(n);
  } catch (const std::exception&) {
    p.name.reset();
    p.description.reset();
    p.order.reset();
  }
}

}  // namespace

std::string agent_presets_to_json(const std::vector<AgentPreset>& presets) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  auto opt = [](const std::optional<std::string>& v) { return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(); };
  for (const auto& p : presets) {
    out.push_back({{"id", p.id},
                   {"name", opt(p.name)},
                   {"description", opt(p.description)},
                   {"order", p.order && std::isfinite(*p.order) ? nlohmann::ordered_json(*p.order) : nlohmann::ordered_json()},
                   {"trust", p.trust}});
  }
  return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::vector<fs::path> dsh_agent_presets_dir(const fs::path& dsh_exe) {
  fs::path dir = dsh_exe.parent_path();
  if (dir.empty()) return {};
  return {dir / "node_modules/@deepseek-ai/dsh/config/agent-presets",
          dir / "../lib/node_modules/@deepseek-ai/dsh/config/agent-presets",
          dir / "../node_modules/@deepseek-ai/dsh/config/agent-presets"};
}

std::optional<AgentPreset> read_agent_preset(const fs::path& dir, const std::string& trust) {
  std::error_code ec;
  if (!fs::is_regular_file(dir / "agent.cordis.yml", ec)) return std::nullopt;
  fs::path name = dir.filename();
  if (name.empty()) return std::nullopt;
  AgentPreset p{helpers::lossy_utf8(name.string()), std::nullopt, std::nullopt, std::nullopt, trust};
  read_preset_yml(dir / "preset.yml", p);
  return p;
}

std::vector<AgentPreset> collect_agent_presets(const fs::path& dir, const std::string& trust) {
  std::vector<AgentPreset> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code tec;
    if (!it->is_directory(tec)) continue;
    if (auto p = read_agent_preset(it->path(), trust)) out.push_back(std::move(*p));
  }
  return out;
}

std::vector<AgentPreset> list_agent_presets(const std::optional<fs::path>& dsh_exe) {
  std::map<std::string, AgentPreset> by_id;
  if (dsh_exe) {
    for (const auto& dir : dsh_agent_presets_dir(*dsh_exe)) {
      std::error_code ec;
      if (!fs::is_directory(dir, ec)) continue;
      for (auto& p : collect_agent_presets(dir, "system")) by_id[p.id] = std::move(p);
      break;
    }
  }
  if (auto home = platform::home_dir()) {
    for (auto& p : collect_agent_presets(*home / ".dsh" / ".agent-presets", "user")) by_id[p.id] = std::move(p);
  }
  std::vector<AgentPreset> out;
  for (auto& [id, p] : by_id) out.push_back(std::move(p));
  // Stable: a NaN order makes the comparison inconsistent, which std::sort must not see.
  std::stable_sort(out.begin(), out.end(), [](const AgentPreset& a, const AgentPreset& b) {
    if (a.order.has_value() != b.order.has_value()) return a.order.has_value();
    if (a.order && *a.order < *b.order) return true;
    if (a.order && *b.order < *a.order) return false;
    return a.id < b.id;  // equal orders, NaN, or no order
  });
  return out;
}

void register_commands(dispatch::Dispatcher& d) {
  d.on_async("dsh_presets_list", [](dispatch::Args& a) -> dispatch::AsyncBody {
    auto st = a.state_ptr<state::AppState>("state");
    dispatch::App* app = &a.app();
    return [app, st]() -> boost::asio::awaitable<dispatch::Reply> {
      std::optional<std::string> configured;
      {
        auto conn = st->db->lock();
        configured = store::get_cli_path(*conn, store::CliKind::kDsh);
      }
      auto job = [configured]() -> boost::asio::awaitable<std::string> {
        std::optional<fs::path> exe;
        try {
          exe = cli_path::resolve_cli_binary(
              dsh::kDshCli,
              configured ? std::optional<std::string_view>(*configured) : std::nullopt);
        } catch (const std::exception&) {
          // No dsh: the user's presets are still listed.
        }
        co_return agent_presets_to_json(list_agent_presets(exe));
      };
      std::string text = co_await boost::asio::co_spawn(app->blocking(), job, boost::asio::use_awaitable);
      co_return dispatch::Reply::json_text(std::move(text));
    };
  });
}

}  // namespace tw::presets
