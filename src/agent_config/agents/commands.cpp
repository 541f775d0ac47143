// The sub-agent commands: arguments, the workspace lookup, then the family's file work as
// one job on the blocking pool.
#include <boost/asio/this_coro.hpp>

#include "agent_config/cli_arg/cli_arg.h"
#include "agent_config/agents/editing.h"
#include "agent_config/agents/family.h"
#include "agent_config/agents/pi_opencode.h"
#include "base/core/core.h"
#include "dispatch/blocking.h"
#include "dispatch/dispatch.h"
#include "dispatch/state.h"
#include "platform/platform.h"

namespace tw::agents {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

using agent_config::cli_arg;

AgentScope scope_arg(dispatch::Args& a) {
  const std::string word = a.text("scope");
  if (word == "user") return AgentScope::kUser;
  if (word == "project") return AgentScope::kProject;
  if (word == "plugin") return AgentScope::kPlugin;
  throw dispatch::ArgError("invalid args `scope` for command `" + std::string(a.command()) + "`: unknown variant `" + word +
                           "`, expected one of `user`, `project`, `plugin`");
}

AgentInput input_arg(dispatch::Args& a) {
  Json v = a.value("input");
  auto fail = [&](const std::string& why) {
    return dispatch::ArgError("invalid args `input` for command `" + std::string(a.command()) + "`: " + why);
  };
  if (!v.is_object()) throw fail("invalid type: " + dispatch::describe_json(v) + ", expected struct AgentInput");
  AgentInput in;
  auto text = [&](const char* key, std::string& out) {
    auto it = v.find(key);
    if (it == v.end()) throw fail(std::string("missing field `") + key + "`");
    if (!it->is_string()) throw fail("invalid type: " + dispatch::describe_json(*it) + ", expected a string");
    out = it->get<std::string>();
  };
  text("name", in.name);
  text("description", in.description);
  text("systemPrompt", in.system_prompt);
  auto tools = v.find("tools");
  if (tools == v.end()) throw fail("missing field `tools`");
  if (!tools->is_array()) throw fail("invalid type: " + dispatch::describe_json(*tools) + ", expected a sequence");
  for (const auto& t : *tools) {
    if (!t.is_string()) throw fail("invalid type: " + dispatch::describe_json(t) + ", expected a string");
    in.tools.push_back(t.get<std::string>());
  }
  text("model", in.model);
  text("color", in.color);
  return in;
}

const AgentFamily& family_of(const AgentFamilies& families, store::CliKind kind) {
  auto it = families.find(kind);
  if (it == families.end()) throw AppError::invalid("子智能体设置暂不支持 " + std::string(store::cli_family_label(kind)));
  return it->second;
}

// One listing under the store lock: the active workspace's root and every workspace's.
AgentPlace place_of(state::AppState& st, std::optional<int64_t> workspace_id) {
  AgentPlace p;
  std::vector<store::Workspace> rows;
  {
    auto conn = st.db->lock();
    rows = store::list_workspaces(*conn);
  }
  for (const auto& w : rows) {
    p.workspaces.emplace_back(w.path);
    if (workspace_id && w.id == *workspace_id) p.root = fs::path(w.path);
  }
  return p;
}

}  // namespace

void register_agent_commands(dispatch::Dispatcher& d, std::shared_ptr<const AgentFamilies> families) {
  d.on_async("list_agents", [=](dispatch::Args& a) -> dispatch::AsyncBody {
    auto ws = a.opt_integer("workspaceId");
    auto cli = cli_arg(a);
    auto st = a.state_ptr<state::AppState>("app");
    dispatch::App* app = &a.app();
    return [=]() -> asio::awaitable<dispatch::Reply> {
      const AgentFamily& f = family_of(*families, cli);
      AgentPlace place = place_of(*st, ws);
      auto job = [&f, place] {
        nlohmann::ordered_json out = nlohmann::ordered_json::array();
        for (const auto& e : f.list(place)) out.push_back(agent_entry_to_json(e));
        return out.dump();
      };
      std::string out = co_await dispatch::on_blocking(*app, job);
      co_return dispatch::Reply::json_text(std::move(out));
    };
  });

  d.on_async("read_agent", [=](dispatch::Args& a) -> dispatch::AsyncBody {
    auto ws = a.opt_integer("workspaceId");
    std::string id = a.text("agentId");
    auto cli = cli_arg(a);
    auto st = a.state_ptr<state::AppState>("app");
    dispatch::App* app = &a.app();
    return [=]() -> asio::awaitable<dispatch::Reply> {
      const AgentFamily& f = family_of(*families, cli);
      AgentPlace place = place_of(*st, ws);
      auto job = [&f, place, id] { return agent_detail_to_json(f.read(place, id)).dump(); };
      std::string out = co_await dispatch::on_blocking(*app, job);
      co_return dispatch::Reply::json_text(std::move(out));
    };
  });

  d.on_async("create_agent", [=](dispatch::Args& a) -> dispatch::AsyncBody {
    auto ws = a.opt_integer("workspaceId");
    AgentScope scope = scope_arg(a);
    AgentInput in = input_arg(a);
    auto cli = cli_arg(a);
    auto st = a.state_ptr<state::AppState>("app");
    dispatch::App* app = &a.app();
    return [=]() -> asio::awaitable<dispatch::Reply> {
      const AgentFamily& f = family_of(*families, cli);
      AgentPlace place = place_of(*st, ws);
      auto job = [&f, place, scope, in] { return Json(f.create(place, scope, in)).dump(); };
      std::string out = co_await dispatch::on_blocking(*app, job);
      co_return dispatch::Reply::json_text(std::move(out));
    };
  });

  d.on_async("update_agent", [=](dispatch::Args& a) -> dispatch::AsyncBody {
    std::string id = a.text("agentId");
    AgentInput in = input_arg(a);
    auto cli = cli_arg(a);
    auto st = a.state_ptr<state::AppState>("app");
    dispatch::App* app = &a.app();
    return [=]() -> asio::awaitable<dispatch::Reply> {
      const AgentFamily& f = family_of(*families, cli);
      AgentPlace place = place_of(*st, std::nullopt);
      auto job = [&f, place, id, in] {
        f.update(place, id, in);
        return true;
      };
      co_await dispatch::on_blocking(*app, job);
      co_return dispatch::Reply::json_text("null");
    };
  });

  d.on_async("delete_agent", [=](dispatch::Args& a) -> dispatch::AsyncBody {
    std::string id = a.text("agentId");
    auto cli = cli_arg(a);
    auto st = a.state_ptr<state::AppState>("app");
    dispatch::App* app = &a.app();
    return [=]() -> asio::awaitable<dispatch::Reply> {
      const AgentFamily& f = family_of(*families, cli);
      AgentPlace place = place_of(*st, std::nullopt);
      auto job = [&f, place, id] {
        f.remove(place, id);
        return true;
      };
      co_await dispatch::on_blocking(*app, job);
      co_return dispatch::Reply::json_text("null");
    };
  });

  d.on_async("set_agent_enabled", [=](dispatch::Args& a) -> dispatch::AsyncBody {
    auto ws = a.opt_integer("workspaceId");
    std::string name = a.text("name");
    AgentScope scope = scope_arg(a);
    auto plugin = a.opt_text("plugin");
    bool enabled = a.flag("enabled");
    auto cli = cli_arg(a);
    auto st = a.state_ptr<state::AppState>("app");
    dispatch::App* app = &a.app();
    return [=]() -> asio::awaitable<dispatch::Reply> {
      const AgentFamily& f = family_of(*families, cli);
      AgentPlace place = place_of(*st, ws);
      auto job = [&f, place, name, scope, plugin, enabled] {
        f.set_enabled(place, name, scope, plugin, enabled);
        return true;
      };
      co_await dispatch::on_blocking(*app, job);
      co_return dispatch::Reply::json_text("null");
    };
  });
}

// ---------------------------------------------------------------------------------------

namespace {

ClaudeAgentPlaces places_of(const std::string& dir, const AgentPlace& p) {
  auto home = platform::home_dir();
  if (!home) throw AppError::internal("home_dir unavailable");
  ClaudeAgentPlaces c{*home / dir, std::nullopt};
  if (p.root) c.project = *p.root / dir;
  for (const auto& w : p.workspaces) c.other_projects.push_back(w / dir);
  return c;
}

struct Builtin {
  const char* name;
  const char* description;
  const char* prompt;
};
constexpr Builtin kKimiBuiltins[] = {
    {"coder", "通用软件工程助手", "读写文件、执行命令、搜索代码并落地改动"},
    {"explore", "代码库探索专用", "只读搜索、阅读和总结仓库，不修改文件"},
    {"plan", "实现规划与架构设计", "专注于方案设计，不提供 Shell 命令"},
};
constexpr std::string_view kKimiNoCustom =
    "Kimi Code 暂无自定义子代理机制(仅内置 coder/explore/plan);AGENTS.md 是全局指令文件,不用于定义子代理";

void refuse_kimi_change(const std::string& id, const char* builtin_text) {
  size_t bar = id.find('|');
  if (bar == std::string::npos) throw AppError::invalid("非法 agentId: " + id);
  if (id.substr(0, bar) == "builtin") throw AppError::invalid(builtin_text);
  throw AppError::invalid(std::string(kKimiNoCustom));
}

}  // namespace

AgentFamily claude_agent_family(std::string dir, std::optional<std::string> edits_refused) {
  AgentFamily f;
  f.list = [dir](const AgentPlace& p) { return list_claude_agents(places_of(dir, p)); };
  f.read = [dir](const AgentPlace& p, const std::string& id) { return read_claude_agent(id, places_of(dir, p)); };
  auto refuse = [edits_refused] {
    if (edits_refused) throw AppError::invalid(*edits_refused);
  };
  f.create = [dir, refuse](const AgentPlace& p, AgentScope scope, const AgentInput& in) {
    refuse();
    return create_agent_file(claude_agent_folder(places_of(dir, p), scope), in);
  };
  f.update = [dir, refuse](const AgentPlace& p, const std::string& id, const AgentInput& in) {
    refuse();
    update_claude_agent(id, places_of(dir, p), in);
  };
  f.remove = [dir, refuse](const AgentPlace& p, const std::string& id) {
    refuse();
    delete_claude_agent(id, places_of(dir, p));
  };
  f.set_enabled = [dir](const AgentPlace& p, const std::string& name, AgentScope scope,
                        const std::optional<std::string>& plugin, bool enabled) {
    set_claude_agent_enabled(places_of(dir, p), name, scope, plugin, enabled);
  };
  f.user_dir = [dir] { return places_of(dir, AgentPlace{}).family_home / "agents"; };
  return f;
}

AgentFamily kimi_agent_family() {
  AgentFamily f;
  f.list = [](const AgentPlace&) {
    std::vector<AgentEntry> out;
    for (const auto& b : kKimiBuiltins) {
      AgentEntry e;
      e.id = std::string("builtin|") + b.name;
      e.name = b.name;
      e.description = b.description;
      out.push_back(std::move(e));
    }
    return out;
  };
  f.read = [](const AgentPlace&, const std::string& id) {
    std::string name = id.size() > 8 && id.starts_with("builtin|") ? id.substr(8) : id;
    for (const auto& b : kKimiBuiltins) {
      if (name != b.name) continue;
      AgentDetail d;
      d.name = b.name;
      d.description = b.description;
      d.system_prompt = b.prompt;
      return d;
    }
    throw AppError::invalid("子Agent 不存在: " + id);
  };
  f.create = [](const AgentPlace&, AgentScope, const AgentInput&) -> std::string {
    throw AppError::invalid(std::string(kKimiNoCustom));
  };
  f.update = [](const AgentPlace&, const std::string& id, const AgentInput&) { refuse_kimi_change(id, "内置子智能体不可编辑"); };
  f.remove = [](const AgentPlace&, const std::string& id) { refuse_kimi_change(id, "内置子智能体不可删除"); };
  f.set_enabled = [](const AgentPlace&, const std::string&, AgentScope, const std::optional<std::string>&, bool) {};
  return f;
}

AgentFamily pi_agent_family(std::function<fs::path()> pi_home) {
  auto places = [pi_home](const AgentPlace& p) {
    auto home = platform::home_dir();
    if (!home) throw AppError::internal("home_dir unavailable");
    return PiAgentPlaces{*home, pi_home(), p.root, p.workspaces};
  };
  AgentFamily f;
  f.list = [places](const AgentPlace& p) { return list_pi_agents(places(p)); };
  f.read = [places](const AgentPlace& p, const std::string& id) { return read_pi_agent(id, places(p)); };
  f.create = [places](const AgentPlace& p, AgentScope scope, const AgentInput& in) {
    return create_agent_file(pi_agent_folder(places(p), scope), in);
  };
  f.update = [places](const AgentPlace& p, const std::string& id, const AgentInput& in) {
    update_agent_file(resolve_pi_agent_file(id, places(p)), in);
  };
  f.remove = [places](const AgentPlace& p, const std::string& id) { trash_agent_file(resolve_pi_agent_file(id, places(p))); };
  f.set_enabled = [places](const AgentPlace& p, const std::string& name, AgentScope scope, const std::optional<std::string>&,
                           bool enabled) { set_pi_agent_enabled(places(p), name, scope, enabled); };
  f.user_dir = [pi_home] { return pi_home() / "agents"; };
  return f;
}

}  // namespace tw::agents
