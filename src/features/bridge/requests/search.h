// The device's two pickers: the slash commands of a task's agent family and a ranked
// search of a workspace's files. Both always answer ok: a failing source gives an empty
// (or, for Pi, the built-in) list, an unknown workspace an empty one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "dispatch/app.h"
#include "dispatch/args.h"
#include "dispatch/dispatcher.h"
#include "dispatch/reply.h"
#include "features/bridge/manager.h"
#include "features/bridge/requests/arms.h"
#include "features/bridge/requests/request.h"

namespace tw::bridge {

// The scored subsequence match of a lower-cased query against the hit's relative path
// (name characters weigh more, runs more still, late matches less); none when the path
// does not hold the query's characters in order.
std::optional<int64_t> score_file_match(std::string_view lowered_query, const files::FileHit& file);
// The query trimmed and lower-cased; nothing left gives the first `limit` files in scan
// order, else the matches by score, then shorter relPath, then relPath's bytes.
std::vector<files::FileHit> rank_file_hits(const std::vector<files::FileHit>& files, std::string_view query,
                                           uint32_t limit);
// {"files": [{"absPath", "name", "relPath"}, ...]}.
Json file_hits_to_device(const std::vector<files::FileHit>& hits);

// The task's family when the task reads; else "codex", "opencode", "kimi" and "qoder" by
// name, and Claude Code for every other text (a Pi list is reached only through a Pi task).
store::CliKind resolve_palette_cli_kind(store::Conn& c, std::optional<int64_t> task_id,
                                        const std::optional<std::string>& cli_kind);

boost::asio::awaitable<void> bridge_list_commands(dispatch::App& app, std::shared_ptr<BridgeManager> m,
                                                  DeviceAddress to, req::ListCommands r);
boost::asio::awaitable<void> bridge_search_files(dispatch::App& app, std::shared_ptr<BridgeManager> m,
                                                 DeviceAddress to, req::SearchFiles r);

}  // namespace tw::bridge
