// The five MCP commands and the health check: argument reading, the family's refusal,
// the workspace lookup the family needs, then the family's file work on the blocking pool.
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "agent_config/cli_arg/cli_arg.h"
#include "agent_config/mcp/health.h"
#include "agent_config/mcp/mcp.h"
#include "base/core/core.h"
#include "dispatch/app.h"
#include "dispatch/args.h"
#include "dispatch/blocking.h"
#include "dispatch/dispatcher.h"
#include "dispatch/reply.h"
#include "dispatch/state.h"
#include "git/snapshot.h"
#include "platform/orphan_guard.h"
#include "store/enums.h"

namespace tw::mcp {

namespace asio = boost::asio;

namespace {

using agent_config::cli_arg;

McpScope scope_arg(dispatch::Args& a) {
  const std::string name = a.text("scope");
  try {
    return mcp_scope_from_name(name);
  } catch (const AppError& e) {
    throw dispatch::ArgError("invalid args `scope` for command `" + std::string(a.command()) + "`: " + e.text());
  }
}

const McpFamilyEditor& editor_of(const McpEditors& editors, store::CliKind kind) {
  auto it = editors.find(kind);
  if (it == editors.end()) throw AppError::invalid("MCP 设置本期不支持 " + std::string(store::cli_family_label(kind)));
  return it->second;
}

// What the command read, in the order of its arguments.
struct Request {
  std::shared_ptr<state::AppState> st;
  std::optional<int64_t> workspace_id;
  McpScope scope = McpScope::kUser;
  std::string name;
  Json config;
  bool enabled = true;
  store::CliKind cli{};
};

// The workspace lookup of the family's row: one listing under the store lock; an id that
// names no workspace gives nothing.
McpPlace place_for(const McpFamilyEditor& e, const Request& r) {
  McpPlace p;
  if (e.needs == McpFamilyEditor::Needs::kNothing || !r.workspace_id) return p;
  auto path = git::git_workspace_path(*r.st->db, r.workspace_id);
  if (!path) return p;
  if (e.needs == McpFamilyEditor::Needs::kProjectKey && e.project_key) p.project_key = e.project_key(*path);
  p.root = std::filesystem::path(*path);
  return p;
}

void refuse(const McpFamilyEditor& e, McpOp op, std::optional<McpScope> scope, const Request& r) {
  if (scope == McpScope::kLocal && !e.local_scope) {
    throw AppError::invalid(std::string(store::cli_family_label(r.cli)) + " 没有 local 范围");
  }
  if (e.refuse) e.refuse(op, scope, r.workspace_id.has_value());
}

}  // namespace

void register_mcp_commands(dispatch::Dispatcher& d, std::shared_ptr<const McpEditors> editors) {
  d.on_async("list_mcp_servers", [=](dispatch::Args& a) -> dispatch::AsyncBody {
    Request r;
    r.workspace_id = a.opt_integer("workspaceId");
    r.cli = cli_arg(a);
    r.st = a.state_ptr<state::AppState>("app");
    dispatch::App* app = &a.app();
    return [=]() -> asio::awaitable<dispatch::Reply> {
      const McpFamilyEditor& e = editor_of(*editors, r.cli);
      refuse(e, McpOp::kList, std::nullopt, r);
      McpPlace place = place_for(e, r);
      auto job = [&e, place] { return e.list(place); };
      std::vector<McpServerEntry> entries = co_await dispatch::on_blocking(*app, job);
      nlohmann::ordered_json out = nlohmann::ordered_json::array();
      for (const auto& entry : entries) out.push_back(entry.to_json());
      co_return dispatch::Reply::json_text(out.dump());
    };
  });

  // create and update share their shape; only the editor's operation differs.
  auto define = [&d, editors](std::string_view command, McpOp op) {
    d.on_async(command, [=](dispatch::Args& a) -> dispatch::AsyncBody {
      Request r;
      r.workspace_id = a.opt_integer("workspaceId");
      r.scope = scope_arg(a);
      r.name = a.text("name");
      r.config = a.value("config");
      r.cli = cli_arg(a);
      r.st = a.state_ptr<state::AppState>("app");
      dispatch::App* app = &a.app();
      return [=]() -> asio::awaitable<dispatch::Reply> {
        const McpFamilyEditor& e = editor_of(*editors, r.cli);
        refuse(e, op, r.scope, r);
        McpPlace place = place_for(e, r);
        auto job = [&e, place, r, op] {
          if (op == McpOp::kCreate)
            e.create(place, r.scope, r.name, r.config);
          else
            e.update(place, r.scope, r.name, r.config);
          return true;
        };
        co_await dispatch::on_blocking(*app, job);
        if (e.changed) e.changed(*app);
        co_return dispatch::Reply::json_text("null");
      };
    });
  };
  define("create_mcp_server", McpOp::kCreate);
  define("update_mcp_server", McpOp::kUpdate);

  d.on_async("delete_mcp_server", [=](dispatch::Args& a) -> dispatch::AsyncBody {
    Request r;
    r.workspace_id = a.opt_integer("workspaceId");
    r.scope = scope_arg(a);
    r.name = a.text("name");
    r.cli = cli_arg(a);
    r.st = a.state_ptr<state::AppState>("app");
    dispatch::App* app = &a.app();
    return [=]() -> asio::awaitable<dispatch::Reply> {
      const McpFamilyEditor& e = editor_of(*editors, r.cli);
      refuse(e, McpOp::kDelete, r.scope, r);
      McpPlace place = place_for(e, r);
      auto job = [&e, place, r] {
        e.remove(place, r.scope, r.name);
        return true;
      };
      co_await dispatch::on_blocking(*app, job);
      if (e.changed) e.changed(*app);
      co_return dispatch::Reply::json_text("null");
    };
  });

  d.on_async("set_mcp_server_enabled", [=](dispatch::Args& a) -> dispatch::AsyncBody {
    Request r;
    r.workspace_id = a.opt_integer("workspaceId");
    r.scope = scope_arg(a);
    r.name = a.text("name");
    r.enabled = a.flag("enabled");
    r.cli = cli_arg(a);
    r.st = a.state_ptr<state::AppState>("app");
    dispatch::App* app = &a.app();
    return [=]() -> asio::awaitable<dispatch::Reply> {
      const McpFamilyEditor& e = editor_of(*editors, r.cli);
      refuse(e, McpOp::kSetEnabled, r.scope, r);
      McpPlace place = place_for(e, r);
      auto job = [&e, place, r] {
        e.set_enabled(place, r.scope, r.name, r.enabled);
        return true;
      };
      co_await dispatch::on_blocking(*app, job);
      if (e.changed) e.changed(*app);
      co_return dispatch::Reply::json_text("null");
    };
  });

  d.on_async("mcp_health_check", [=](dispatch::Args& a) -> dispatch::AsyncBody {
    Request r;
    r.workspace_id = a.opt_integer("workspaceId");
    r.cli = cli_arg(a);
    r.scope = scope_arg(a);
    r.name = a.text("name");
    r.st = a.state_ptr<state::AppState>("app");
    dispatch::App* app = &a.app();
    return [=]() -> asio::awaitable<dispatch::Reply> {
      auto it = editors->find(r.cli);
      if (it == editors->end() || !it->second.probe_health) {
        co_return dispatch::Reply::json_text(McpHealth::unsupported("仅 Pi MCP 支持运行健康检测").to_json().dump());
      }
      const McpFamilyEditor& e = it->second;
      McpPlace place = place_for(e, r);
      std::optional<McpServerEntry> found;
      for (auto& entry : e.list(place)) {
        if (entry.scope == r.scope && entry.name == r.name) {
          found = std::move(entry);
          break;
        }
      }
      if (!found) throw AppError::not_found("MCP 不存在：" + r.name);
      ProbeOptions options;
      options.guard = app->try_state<platform::OrphanGuard>();
      McpHealth health = co_await probe_mcp_server(*found, options);
      co_return dispatch::Reply::json_text(health.to_json().dump());
    };
  });
}

}  // namespace tw::mcp
