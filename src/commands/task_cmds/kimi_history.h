// A Kimi Code task's history, read from the session folder that Kimi Code keeps under its
// home: the folder is found through Kimi Code's session index, the main agent's wire log is
// read first and each sub-agent's log follows under the tool call that started it.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "session/session.h"

namespace tw::task_cmds::detail {

// The session folder of a Kimi Code session id: the last usable line of the index
// "<kimi home>/session_index.jsonl" naming it with an existing folder, else
// "<kimi home>/sessions/<any group>/<id>". None when neither exists or there is no home.
std::optional<std::filesystem::path> read_kimi_session_index(std::string_view session_id);

// Sub-agent id -> id of the "Agent" tool call whose result announced it ("agent_id: <id>").
std::map<std::string, std::string> kimi_subagent_parents(const std::vector<session::KimiWireEntry>& entries);

// Never fails: a missing session, folder or file gives what could be read (maybe nothing).
// Blocking file work.
std::vector<session::HistoryEntry> load_kimi_history(std::string_view session_id);

}  // namespace tw::task_cmds::detail
