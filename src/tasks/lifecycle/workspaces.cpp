// The sidebar's commands: open, list and reorder workspaces; create and list tasks.
#include <system_error>

#include "drivers/driver/task_settings.h"
#include "tasks/lifecycle/common.h"
#include "tasks/lifecycle/parts.h"

namespace tw::task_cmds {

namespace fs = std::filesystem;
using detail::Json;

namespace {

// The page's frames are cut no smaller than this. A piece stays under the size from which
// a buffer gets a mapping of its own, so the pieces of one listing reuse each other's
// memory instead of each faulting in fresh pages and unmapping them once sent.
constexpr size_t kListPiece = 192u << 10;

bool valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += n;
  }
  return true;
}

// The last component the way users name a folder: trailing separators and "." steps do
// not count, a final ".." (or the root alone) has no name.
std::string display_name(std::string_view path) {
  std::string_view p = path;
  for (;;) {
    while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
    if (p.size() >= 2 && p.substr(p.size() - 2) == "/.") {
      p.remove_suffix(2);
      if (p.empty()) p = "/";
      continue;
    }
    break;
  }
  auto slash = p.rfind('/');
  std::string_view last = slash == std::string_view::npos ? p : p.substr(slash + 1);
  if (last.empty() || last == "." || last == ".." || !valid_utf8(last)) return "workspace";
  return std::string(last);
}

}  // namespace

InspectedDir inspect_workspace_dir(const std::string& path) {
  std::error_code ec;
  fs::file_status st = fs::status(path, ec);
  if (ec || !fs::exists(st)) throw AppError::not_found("path " + path);
  if (!fs::is_directory(st)) throw AppError::invalid("not a directory: " + path);
  InspectedDir out;
  // A relative path would name a different folder whenever our own working directory
  // changes; the stored path is made absolute, and otherwise kept as given.
  fs::path abs = fs::path(path).is_absolute() ? fs::path(path) : fs::absolute(path, ec);
  if (ec) throw AppError::not_found("path " + path);
  out.path = abs.string();
  out.name = display_name(out.path);
  std::error_code gec;
  out.git_detected = fs::exists(fs::path(out.path) / ".git", gec);
  return out;
}

store::Workspace require_workspace(const std::optional<store::Workspace>& found) {
  if (!found) throw AppError::not_found("workspace");
  return *found;
}

namespace detail {

void register_workspace_commands(dispatch::Dispatcher& d) {
  d.on_sync("open_workspace", [](dispatch::Args& a) -> dispatch::SyncBody {
    auto path = a.text("path");
    auto& st = a.state<state::AppState>("state");
    return [path, &st] {
      auto conn = st.db->lock();
      InspectedDir dir = inspect_workspace_dir(path);
      store::Workspace w = store::upsert_workspace(*conn, dir.name, dir.path, dir.git_detected);
      return dispatch::Reply::json_text(store::workspace_to_json(w));
    };
  });

  d.on_read("list_workspaces", [](dispatch::Args& a) -> dispatch::SyncBody {
    auto& st = a.state<state::AppState>("state");
    return [&st] {
      auto conn = st.db->read();
      std::vector<dispatch::Reply> out;
      for (const auto& w : store::list_workspaces(*conn)) {
        out.push_back(dispatch::Reply::json_text(store::workspace_to_json(w)));
      }
      return dispatch::Reply::json_array(out);
    };
  });

  d.on_sync("reorder_workspaces", [](dispatch::Args& a) -> dispatch::SyncBody {
    auto ids = i64_list_arg(a, "orderedIds");
    auto& st = a.state<state::AppState>("state");
    return [ids, &st] {
      auto conn = st.db->lock();
      // All positions or none: a half-applied order would interleave two orders.
      store::in_transaction(*conn, [&] { store::set_workspace_sort_order(*conn, ids); });
      return Json(nullptr);
    };
  });

  d.on_sync("create_task", [](dispatch::Args& a) -> dispatch::SyncBody {
    auto workspace_id = a.integer("workspaceId");
    auto title = a.text("title");
    auto model = enum_arg<store::Model>(a, "model");
    auto effort = enum_arg<store::Effort>(a, "effort");
    auto mode = enum_arg<store::PermissionMode>(a, "permissionMode");
    auto kind = enum_arg<store::CliKind>(a, "cliKind");
    auto provider_id = a.opt_text("providerId");
    auto provider_model = a.opt_text("providerModel");
    auto& st = a.state<state::AppState>("state");
    const driver::FamilySettings* family = driver::find_family_settings(a.app(), kind);
    return [=, &st] {
      auto conn = st.db->lock();
      store::Task task;
      // The family's own provider columns belong to the row from the start: both writes or neither.
      store::in_transaction(*conn, [&] {
        task = store::insert_task(*conn, workspace_id, title, model, effort, mode, kind,
                                  provider_id, provider_model);
        if (family && provider_id && provider_model) {
          family->new_task_provider(*conn, task, *provider_id, *provider_model);
        }
      });
      return task_json(task);
    };
  });

  d.on_streamed_read("list_tasks", [](dispatch::Args& a) -> dispatch::SyncBody {
    auto workspace_id = a.integer("workspaceId");
    auto& st = a.state<state::AppState>("state");
    return [workspace_id, &st, stream = a.stream()] {
      auto conn = st.db->read();
      if (!stream) return dispatch::Reply::json_text(store::list_tasks_json(*conn, workspace_id));
      // A long listing leaves in pieces as its rows are written; a short one is still one
      // message.
      std::string rest = store::list_tasks_json(*conn, workspace_id, kListPiece,
                                                [&](std::string piece) { stream->part(std::move(piece)); });
      return stream->finish(std::move(rest));
    };
  });
}

}  // namespace detail
}  // namespace tw::task_cmds
