// The skill commands: arguments, the workspace lookup, the family's refusals, then the
// family's file work as one job on the blocking pool.
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "agent_config/cli_arg/cli_arg.h"
#include "agent_config/skills/family.h"
#include "base/core/core.h"
#include "dispatch/app.h"
#include "dispatch/args.h"
#include "dispatch/blocking.h"
#include "dispatch/dispatcher.h"
#include "dispatch/reply.h"
#include "dispatch/state.h"
#include "store/workspaces.h"

namespace tw::skills {

namespace asio = boost::asio;

namespace {

using agent_config::cli_arg;

SkillScope scope_arg(dispatch::Args& a) {
  const std::string word = a.text("scope");
  if (auto scope = skill_scope_from_name(word)) return *scope;
  throw dispatch::ArgError("invalid args `scope` for command `" + std::string(a.command()) + "`: unknown variant `" +
                           word + "`, expected one of `user`, `workspace`, `plugin`");
}

// Every family has an entry; one that is missing answers like a family without skills.
const SkillFamily& family_of(const SkillSetup& setup, store::CliKind kind) {
  auto it = setup.families.find(kind);
  if (it == setup.families.end()) throw AppError::invalid("技能设置暂不支持 " + std::string(store::cli_family_label(kind)));
  return it->second;
}

// The workspace's folder, under the store lock for one listing; an unknown id is none.
Root workspace_root(state::AppState& st, std::optional<int64_t> workspace_id) {
  if (!workspace_id) return std::nullopt;
  std::vector<store::Workspace> rows;
  {
    auto conn = st.db->lock();
    rows = store::list_workspaces(*conn);
  }
  for (const auto& w : rows) {
    if (w.id == *workspace_id) return std::filesystem::path(w.path);
  }
  return std::nullopt;
}

}  // namespace

void register_skill_commands(dispatch::Dispatcher& d, std::shared_ptr<const SkillSetup> setup) {
  d.on_async("list_skills", [=](dispatch::Args& a) -> dispatch::AsyncBody {
    auto ws = a.opt_integer("workspaceId");
    auto cli = cli_arg(a);
    auto st = a.state_ptr<state::AppState>("app");
    dispatch::App* app = &a.app();
    return [=]() -> asio::awaitable<dispatch::Reply> {
      Root root = workspace_root(*st, ws);
      const SkillFamily& f = family_of(*setup, cli);
      auto job = [&f, root] { return skill_entries_json_text(f.list(root)); };
      std::string out = co_await dispatch::on_blocking(*app, job);
      co_return dispatch::Reply::json_text(std::move(out));
    };
  });

  d.on_async("set_skill_enabled", [=](dispatch::Args& a) -> dispatch::AsyncBody {
    auto ws = a.opt_integer("workspaceId");
    std::string name = a.text("name");
    SkillScope scope = scope_arg(a);
    bool enabled = a.flag("enabled");
    auto cli = cli_arg(a);
    auto st = a.state_ptr<state::AppState>("app");
    dispatch::App* app = &a.app();
    return [=]() -> asio::awaitable<dispatch::Reply> {
      const SkillFamily& f = family_of(*setup, cli);
      if (f.toggle_refused) throw AppError::invalid(*f.toggle_refused);
      Root root = f.toggle_uses_root ? workspace_root(*st, ws) : std::nullopt;
      auto job = [&f, root, name, scope, enabled] {
        f.set_enabled(root, name, scope, enabled);
        return true;
      };
      co_await dispatch::on_blocking(*app, job);
      co_return dispatch::Reply::json_text("null");
    };
  });

  d.on_async("create_codex_skill", [=](dispatch::Args& a) -> dispatch::AsyncBody {
    std::string name = a.text("name");
    std::string description = a.text("description");
    dispatch::App* app = &a.app();
    return [=]() -> asio::awaitable<dispatch::Reply> {
      auto job = [setup, name, description] { return setup->create_skill(name, description); };
      std::string path = co_await dispatch::on_blocking(*app, job);
      co_return dispatch::Reply::json_text(nlohmann::json(path).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    };
  });

  d.on_async("delete_skill", [=](dispatch::Args& a) -> dispatch::AsyncBody {
    std::string name = a.text("name");
    auto cli = cli_arg(a);
    dispatch::App* app = &a.app();
    return [=]() -> asio::awaitable<dispatch::Reply> {
      auto it = setup->families.find(cli);
      if (it == setup->families.end() || !it->second.delete_root) throw AppError::invalid("该 CLI 家族暂不支持删除技能");
      const SkillFamily* f = &it->second;
      auto job = [f, name] {
        delete_skill_dir(f->delete_root() / "skills", name);
        return true;
      };
      co_await dispatch::on_blocking(*app, job);
      co_return dispatch::Reply::json_text("null");
    };
  });
}

}  // namespace tw::skills
