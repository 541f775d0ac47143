// The memory commands: arguments, the workspace lookup, then the file work as one job on
// the blocking pool. The dispatcher keeps their in-flight entries.
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "agent_config/cli_arg/cli_arg.h"
#include "agent_config/memory/files.h"
#include "base/core/core.h"
#include "dispatch/app.h"
#include "dispatch/args.h"
#include "dispatch/blocking.h"
#include "dispatch/dispatcher.h"
#include "dispatch/reply.h"
#include "dispatch/state.h"
#include "store/workspaces.h"

namespace tw::memory {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Json = nlohmann::json;
using agent_config::cli_arg;
using agent_config::cli_arg_or;

namespace {

// `cli` as a CliKind; absent or null gives `fallback` when there is one.
MemoryScope memory_scope_arg(dispatch::Args& a) {
  const std::string word = a.text("scope");
  if (word == "user") return MemoryScope::kUser;
  if (word == "project") return MemoryScope::kProject;
  throw dispatch::ArgError("invalid args `scope` for command `" + std::string(a.command()) + "`: unknown variant `" +
                           word + "`, expected `user` or `project`");
}

const MemoryFamily& family_of(const MemoryFamilies& families, store::CliKind kind) {
  auto it = families.find(kind);
  if (it == families.end()) throw AppError::invalid("记忆设置暂不支持 " + std::string(store::cli_family_label(kind)));
  return it->second;
}

// The folder in the home where the family's topics are made; the default family's for a
// family without one of its own.
std::string topic_dir_of(const MemoryFamilies& families, store::CliKind kind, const MemoryServices& services) {
  const std::string& dir = family_of(families, kind).topic_dir;
  if (!dir.empty()) return dir;
  auto it = families.find(services.default_family);
  return it == families.end() ? std::string() : it->second.topic_dir;
}

// One locked listing of the workspaces; an id that names none gives no root.
std::optional<fs::path> memory_workspace_path(state::AppState& st, std::optional<int64_t> id) {
  if (!id) return std::nullopt;
  std::vector<store::Workspace> rows;
  {
    auto conn = st.db->lock();
    rows = store::list_workspaces(*conn);
  }
  for (const auto& w : rows) {
    if (w.id == *id) return fs::path(w.path);
  }
  return std::nullopt;
}

fs::path required_workspace(state::AppState& st, int64_t id) {
  auto root = memory_workspace_path(st, id);
  if (!root) throw AppError::invalid("工作区不存在");
  return *root;
}

template <class Rows>
std::string json_array(const Rows& rows, nlohmann::ordered_json (*to_json)(const typename Rows::value_type&)) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& r : rows) out.push_back(to_json(r));
  return out.dump();
}

}  // namespace

void register_memory_commands(dispatch::Dispatcher& d, std::shared_ptr<const MemoryFamilies> families,
                              MemoryServices services) {
  auto shared = std::make_shared<const MemoryServices>(std::move(services));

  d.on_async("list_memory_slots", [=](dispatch::Args& a) -> dispatch::AsyncBody {
    auto ws = a.opt_integer("workspaceId");
    auto cli = cli_arg(a);
    auto st = a.state_ptr<state::AppState>("app");
    dispatch::App* app = &a.app();
    return [=]() -> asio::awaitable<dispatch::Reply> {
      MemoryRequest r{cli, &family_of(*families, cli), memory_workspace_path(*st, ws)};
      auto job = [r, shared] { return json_array(list_memory_locations(r, resolve_memory_homes(*shared)), &location_to_json); };
      std::string out = co_await dispatch::on_blocking(*app, job);
      co_return dispatch::Reply::json_text(std::move(out));
    };
  });

  d.on_async("list_memory_files", [=](dispatch::Args& a) -> dispatch::AsyncBody {
    auto ws = a.opt_integer("workspaceId");
    auto cli = cli_arg(a);
    auto query = a.opt_text("query");
    auto st = a.state_ptr<state::AppState>("app");
    dispatch::App* app = &a.app();
    return [=]() -> asio::awaitable<dispatch::Reply> {
      MemoryRequest r{cli, &family_of(*families, cli), memory_workspace_path(*st, ws)};
      auto job = [r, shared, query] {
        return json_array(collect_memory_files(r, resolve_memory_homes(*shared), *shared, query), &memory_entry_to_json);
      };
      std::string out = co_await dispatch::on_blocking(*app, job);
      co_return dispatch::Reply::json_text(std::move(out));
    };
  });

  d.on_async("create_primary_memory", [=](dispatch::Args& a) -> dispatch::AsyncBody {
    auto ws = a.opt_integer("workspaceId");
    auto cli = cli_arg(a);
    MemoryScope scope = memory_scope_arg(a);
    auto st = a.state_ptr<state::AppState>("app");
    dispatch::App* app = &a.app();
    return [=]() -> asio::awaitable<dispatch::Reply> {
      MemoryRequest r{cli, &family_of(*families, cli), memory_workspace_path(*st, ws)};
      auto job = [r, shared, scope] {
        return memory_entry_to_json(create_primary_memory_file(r, scope, resolve_memory_homes(*shared))).dump();
      };
      std::string out = co_await dispatch::on_blocking(*app, job);
      co_return dispatch::Reply::json_text(std::move(out));
    };
  });

  d.on_async("create_memory_topic", [=](dispatch::Args& a) -> dispatch::AsyncBody {
    int64_t ws = a.integer("workspaceId");
    std::string name = a.text("name");
    auto cli = cli_arg_or(a, shared->default_family);
    auto st = a.state_ptr<state::AppState>("app");
    dispatch::App* app = &a.app();
    return [=]() -> asio::awaitable<dispatch::Reply> {
      const std::string dir = topic_dir_of(*families, cli, *shared);
      fs::path root = required_workspace(*st, ws);
      auto job = [cli, dir, root, name, shared] {
        return memory_entry_to_json(create_memory_topic_file(cli, memory_home_folder(dir), root, name, *shared)).dump();
      };
      std::string out = co_await dispatch::on_blocking(*app, job);
      co_return dispatch::Reply::json_text(std::move(out));
    };
  });

  d.on_async("delete_memory_topic", [=](dispatch::Args& a) -> dispatch::AsyncBody {
    int64_t ws = a.integer("workspaceId");
    std::string abs_path = a.text("absPath");
    auto cli = cli_arg_or(a, shared->default_family);
    auto st = a.state_ptr<state::AppState>("app");
    dispatch::App* app = &a.app();
    return [=]() -> asio::awaitable<dispatch::Reply> {
      const std::string dir = topic_dir_of(*families, cli, *shared);
      fs::path root = required_workspace(*st, ws);
      auto job = [dir, root, abs_path, shared] {
        delete_memory_topic_file(memory_home_folder(dir), root, abs_path, *shared);
        return true;
      };
      co_await dispatch::on_blocking(*app, job);
      co_return dispatch::Reply::json_text("null");
    };
  });
}

}  // namespace tw::memory
