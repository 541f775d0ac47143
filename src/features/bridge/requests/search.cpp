#include "features/bridge/requests/search.h"

#include <algorithm>

#include "agent_config/palette/palette.h"
#include "base/core/core.h"
#include "base/file_match/file_match.h"
#include "base/text/text.h"
#include "dispatch/blocking.h"
#include "drivers/driver/driver.h"
#include "features/bridge/requests/messages.h"
#include "store/workspaces.h"

namespace tw::bridge {

namespace asio = boost::asio;

namespace {

std::optional<std::string> workspace_path(store::Conn& c, int64_t workspace_id) {
  try {
    for (const auto& w : store::list_workspaces(c)) {
      if (w.id == workspace_id) return w.path;
    }
  } catch (const std::exception& e) {
    log_line("[bridge]", std::string("workspaces unreadable: ") + e.what());
  }
  return std::nullopt;
}

}  // namespace

std::optional<int64_t> score_file_match(std::string_view lowered_query, const files::FileHit& file) {
  return helpers::score_file_hit(lowered_query, helpers::FileHit{file.rel_path, file.name, file.abs_path});
}

std::vector<files::FileHit> rank_file_hits(const std::vector<files::FileHit>& files, std::string_view query,
                                           uint32_t limit) {
  const std::string q = helpers::lower(helpers::trim_unicode(query));
  std::vector<files::FileHit> out;
  if (q.empty()) {
    out.assign(files.begin(), files.begin() + static_cast<std::ptrdiff_t>(std::min<size_t>(limit, files.size())));
    return out;
  }
  std::vector<std::pair<int64_t, const files::FileHit*>> scored;
  for (const auto& f : files) {
    if (auto s = score_file_match(q, f)) scored.emplace_back(*s, &f);
  }
  std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first > b.first;
    if (a.second->rel_path.size() != b.second->rel_path.size()) return a.second->rel_path.size() < b.second->rel_path.size();
    return a.second->rel_path < b.second->rel_path;
  });
  const size_t n = std::min<size_t>(limit, scored.size());
  out.reserve(n);
  for (size_t k = 0; k < n; ++k) out.push_back(*scored[k].second);
  return out;
}

Json file_hits_to_device(const std::vector<files::FileHit>& hits) {
  Json list = Json::array();
  for (const auto& h : hits) list.push_back(Json{{"absPath", h.abs_path}, {"name", h.name}, {"relPath", h.rel_path}});
  return Json{{"files", std::move(list)}};
}

asio::awaitable<void> bridge_list_commands(dispatch::App& app, std::shared_ptr<BridgeManager> m, DeviceAddress to,
                                           req::ListCommands r) {
  std::optional<std::string> root;
  store::CliKind family{};
  {
    auto c = m->store()->lock();
    root = workspace_path(*c, r.workspace_id);
    family = resolve_palette_cli_kind(*c, r.task_id, r.cli_kind);
  }
  std::vector<palette::PaletteEntry> entries;
  if (auto palette = app.try_state<palette::PaletteState>()) {
    auto d = driver::find_driver(app, family);
    auto lister = d ? d->device_commands() : driver::shared_device_commands();
    entries = co_await lister->list(app, palette, family, root, r.task_id);
  }
  Json commands = Json::array();
  for (const auto& e : entries) commands.push_back(palette_entry_to_device(e));
  m->send_to_device(to.binding_id, to.device_id, bridge_reply_message(r.request_id, Json{{"commands", std::move(commands)}}));
}

asio::awaitable<void> bridge_search_files(dispatch::App& app, std::shared_ptr<BridgeManager> m, DeviceAddress to,
                                          req::SearchFiles r) {
  std::optional<std::string> root;
  {
    auto c = m->store()->lock();
    root = workspace_path(*c, r.workspace_id);
  }
  Json data = file_hits_to_device({});
  if (root) {
    // The scan, and the ranking over up to 50,000 paths, stay off the runtime's threads.
    auto search = [m, path = std::filesystem::path(*root), query = r.query, limit = r.limit] {
      auto list = m->file_index().get(path);
      return file_hits_to_device(rank_file_hits(*list, query, limit));
    };
    try {
      data = co_await dispatch::on_blocking(app, search);
    } catch (const std::exception& e) {
      log_line("[bridge]", std::string("file search failed: ") + e.what());
    }
  }
  m->send_to_device(to.binding_id, to.device_id, bridge_reply_message(r.request_id, data));
}

}  // namespace tw::bridge
