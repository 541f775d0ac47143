// list_importable_sessions and import_sessions, with the imported marks and the answer
// order they share.
#include "features/import_sessions/import_sessions.h"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "base/core/core.h"
#include "base/json/json.h"
#include "dispatch/app.h"
#include "dispatch/args.h"
#include "dispatch/dispatcher.h"
#include "dispatch/reply.h"
#include "dispatch/state.h"
#include "drivers/driver/driver.h"
#include "store/workspaces.h"

namespace tw::import_sessions {

namespace asio = boost::asio;

std::string importable_sessions_to_json(const std::vector<ImportableSession>& sessions) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  auto opt = [](const std::optional<std::string>& v) { return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(); };
  for (const auto& s : sessions) {
    out.push_back({{"cli_kind", store::to_wire(s.cli_kind)},
                   {"session_id", s.session_id},
                   {"title", s.title},
                   {"updated_at_ms", s.updated_at_ms},
                   {"imported", opt(s.imported)},
                   {"snippet", opt(s.snippet)}});
  }
  return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

ImportSessionRef read_import_session_ref(const Json& value) {
  ImportSessionRef ref;
  json::Record("ImportSessionRef")
      .required("cli_kind", [&](const json::Node& n) { ref.cli_kind = store::enum_from_node<store::CliKind>(n); })
      .required("session_id", ref.session_id, json::as_string)
      .required("title", ref.title, json::as_string)
      .read(json::from_value(value));
  return ref;
}

std::optional<SessionKey> task_session_key(const store::Task& t, const driver::SessionFilesOf& families) {
  auto files = families ? families(t.cli_kind) : nullptr;
  const std::optional<std::string>* column = files ? files->session_id(t) : nullptr;
  if (!column || !*column || (*column)->empty()) return std::nullopt;
  return SessionKey{t.cli_kind, **column};
}

ImportedStates imported_session_states(const std::vector<store::Task>& tasks, const driver::SessionFilesOf& families) {
  ImportedStates out;
  for (const auto& t : tasks) {
    if (auto key = task_session_key(t, families)) out[*key] = t.archived_at ? "archived" : "active";
  }
  return out;
}

void mark_imported_and_sort(std::vector<ImportableSession>& sessions, const ImportedStates& states) {
  for (auto& s : sessions) {
    auto it = states.find({s.cli_kind, s.session_id});
    s.imported = it == states.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
  std::stable_sort(sessions.begin(), sessions.end(), [](const ImportableSession& a, const ImportableSession& b) {
    if (a.imported.has_value() != b.imported.has_value()) return !a.imported.has_value();
    return a.updated_at_ms > b.updated_at_ms;
  });
}

namespace {

std::string arg_prefix(dispatch::Args& a, std::string_view key) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(a.command()) + "`: ";
}

store::CliKind cli_kind_arg(dispatch::Args& a, std::string_view key) {
  Json v = a.value(key);
  try {
    return store::enum_from_node<store::CliKind>(json::from_value(v));
  } catch (const std::exception& e) {
    throw dispatch::ArgError(arg_prefix(a, key) + e.what());
  }
}

std::vector<ImportSessionRef> refs_arg(dispatch::Args& a, std::string_view key) {
  Json v = a.value(key);
  try {
    if (!v.is_array()) json::fail_invalid_type(json::from_value(v), "a sequence");
    std::vector<ImportSessionRef> out;
    for (const auto& e : v) out.push_back(read_import_session_ref(e));
    return out;
  } catch (const std::exception& e) {
    throw dispatch::ArgError(arg_prefix(a, key) + e.what());
  }
}

asio::awaitable<dispatch::Reply> list_importable(dispatch::App* app, std::shared_ptr<state::AppState> st, int64_t workspace_id,
                                      store::CliKind kind, std::string query) {
  std::string folder;
  ImportedStates states;
  auto families = driver::session_files_of(*app);
  {
    auto conn = st->db->lock();
    auto workspaces = store::list_workspaces(*conn);
    auto ws = std::find_if(workspaces.begin(), workspaces.end(),
                           [&](const store::Workspace& w) { return w.id == workspace_id; });
    if (ws == workspaces.end()) throw AppError::not_found("workspace " + std::to_string(workspace_id));
    folder = ws->path;
    states = imported_session_states(store::list_tasks(*conn, workspace_id), families);
  }
  std::vector<std::string> words = query_tokens(query);
  std::vector<ImportableSession> sessions;
  if (auto files = families(kind)) {
    auto same = [folder](std::string_view recorded) { return same_path(recorded, folder); };
    auto listed = co_await files->outside_sessions(*app, kind, folder, same);
    // A file named in another shape than the CLI's own is not one of its sessions.
    std::erase_if(listed, [&](const driver::OutsideSession& o) { return !files->outside_session_id(kind, o.session_id); });
    sessions = co_await importable_sessions_on(app->blocking(), kind, std::move(listed), std::move(words));
  }
  mark_imported_and_sort(sessions, states);
  co_return dispatch::Reply::json_text(importable_sessions_to_json(sessions));
}

// The id reaches the CLI's command line on the task's first turn: only the shape the
// family's CLI writes is taken. A family that keeps no session id still takes none that
// reads as an option.
void check_session_id(const ImportSessionRef& ref, const driver::SessionFilesOf& families) {
  auto files = families(ref.cli_kind);
  bool fits = files ? files->outside_session_id(ref.cli_kind, ref.session_id) : !ref.session_id.starts_with('-');
  if (!fits) throw AppError::invalid("会话 id 不是该 CLI 写下的形式: " + ref.session_id);
}

// One transaction: an import that fails half-way leaves no task of it behind.
std::vector<store::Task> import_refs(store::Conn& c, int64_t workspace_id, const std::vector<ImportSessionRef>& refs,
                                     const driver::SessionFilesOf& families) {
  for (const auto& ref : refs) check_session_id(ref, families);
  std::vector<store::Task> created;
  store::in_transaction(c, [&] {
    std::set<SessionKey> held;
    for (const auto& t : store::list_tasks(c, workspace_id)) {
      if (auto key = task_session_key(t, families)) held.insert(*key);
    }
    for (const auto& ref : refs) {
      if (!held.insert({ref.cli_kind, ref.session_id}).second) continue;
      store::Task t = store::insert_task(c, workspace_id, ref.title, store::Model::kOpus, store::Effort::kHigh,
                                         store::PermissionMode::kDefault, ref.cli_kind, std::nullopt, std::nullopt);
      if (auto files = families(ref.cli_kind)) files->set_session_id(c, ref.cli_kind, t.id, ref.session_id);
      created.push_back(store::get_task(c, t.id));
    }
  });
  return created;
}

// Each family readies the sessions that will be imported (OpenCode copies those of the
// user's own database into the folder's), then one transaction creates the tasks. The
// store is not held while the families work; the transaction looks at the held sessions
// again.
dispatch::Reply import_sessions(dispatch::App& app, state::AppState& st, int64_t workspace_id,
                                const std::vector<ImportSessionRef>& refs, const driver::SessionFilesOf& families) {
  for (const auto& ref : refs) check_session_id(ref, families);
  std::optional<std::string> folder;
  std::set<SessionKey> held;
  {
    auto conn = st.db->lock();
    for (const auto& w : store::list_workspaces(*conn)) {
      if (w.id == workspace_id) folder = w.path;
    }
    for (const auto& t : store::list_tasks(*conn, workspace_id)) {
      if (auto key = task_session_key(t, families)) held.insert(*key);
    }
  }
  if (folder) {
    std::map<store::CliKind, std::vector<std::string>> wanted;
    for (const auto& ref : refs) {
      if (held.insert({ref.cli_kind, ref.session_id}).second) wanted[ref.cli_kind].push_back(ref.session_id);
    }
    for (const auto& [kind, ids] : wanted) {
      if (auto files = families(kind)) files->prepare_import(app, kind, *folder, ids);
    }
  }
  auto conn = st.db->lock();
  auto created = import_refs(*conn, workspace_id, refs, families);
  return dispatch::Reply::json_text(store::tasks_to_json(created));
}

}  // namespace

void register_commands(dispatch::Dispatcher& d) {
  d.on_async("list_importable_sessions", [](dispatch::Args& a) -> dispatch::AsyncBody {
    int64_t workspace_id = a.integer("workspaceId");
    store::CliKind kind = cli_kind_arg(a, "cliKind");
    std::string query = a.text("query");
    auto st = a.state_ptr<state::AppState>("state");
    dispatch::App* app = &a.app();
    return [app, st, workspace_id, kind, query] { return list_importable(app, st, workspace_id, kind, query); };
  });

  d.on_blocking("import_sessions", [](dispatch::Args& a) -> dispatch::SyncBody {
    int64_t workspace_id = a.integer("workspaceId");
    auto refs = refs_arg(a, "sessions");
    auto& st = a.state<state::AppState>("state");
    dispatch::App* app = &a.app();
    auto families = driver::session_files_of(a.app());
    return [app, workspace_id, refs = std::move(refs), &st, families] {
      return import_sessions(*app, st, workspace_id, refs, families);
    };
  });
}

}  // namespace tw::import_sessions
