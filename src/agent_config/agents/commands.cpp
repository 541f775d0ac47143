// The sub-agent commands: arguments, the workspace lookup, then the family's file work as
// one job on the blocking pool.
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "agent_config/cli_arg/cli_arg.h"
#include "agent_config/agents/family.h"
#include "base/core/core.h"
#include "dispatch/blocking.h"
#include "dispatch/app.h"
#include "dispatch/args.h"
#include "dispatch/dispatcher.h"
#include "dispatch/reply.h"
#include "dispatch/state.h"
#include "store/workspaces.h"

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

}  // namespace tw::agents
