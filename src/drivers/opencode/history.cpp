// An OpenCode task's history: OpenCode keeps the conversation, its server answers it,
// and the stored messages read as history entries.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "drivers/opencode/opencode.h"
#include "drivers/opencode/text_util.h"
#include "store/task_family_config.h"
#include "store/tasks.h"

namespace tw::opencode {

namespace {

namespace hist = session::hist;
using detail::member;
using detail::string_member;
using detail::string_or_empty;
using detail::value_or_null;

constexpr std::string_view kAbortedToolError = "Tool execution aborted";

// A JSON integer that fits 64 signed bits (milliseconds); anything else is absent.
std::optional<int64_t> millis(const Json& time, std::string_view key) {
  const Json* m = member(time, key);
  if (!m) return std::nullopt;
  if (m->is_number_integer() && !m->is_number_unsigned()) return m->get<int64_t>();
  if (m->is_number_unsigned()) {
    uint64_t u = m->get<uint64_t>();
    if (u <= static_cast<uint64_t>(INT64_MAX)) return static_cast<int64_t>(u);
  }
  return std::nullopt;
}

void user_entry(const Json& info, const Json& parts, std::vector<HistoryEntry>& out) {
  std::string text;
  for (const auto& t : collect_text_part_texts(parts)) text += t;
  hist::User user;
  user.segments.push_back(session::seg::Text{text});
  user.text = std::move(text);
  const Json* time = member(info, "time");
  if (time) {
    user.started_at_ms = millis(*time, "created");
    user.ended_at_ms = millis(*time, "completed");
  }
  out.push_back(std::move(user));
}

// OpenCode's question tool shows as a call of its own, whose card holds the answers; beside
// it the live chat put the note that took the question's card's place once it was settled:
// answered, or lapsed (dismissed, or out of time). One the user's interrupt cut while it
// waited had none, the turn's note that it was interrupted being all the chat showed of it.
// Written in the backend's one language, as its other notes.
std::optional<hist::SystemNote> question_note(const std::string& status, const std::string& error) {
  if (status == "completed") return hist::SystemNote{"已回答提问"};
  if (error == kAbortedToolError) return std::nullopt;
  return hist::SystemNote{"提问已失效"};
}

void assistant_entries(const Json& parts, std::vector<HistoryEntry>& out) {
  if (!parts.is_array()) return;
  bool interrupted = false;
  for (const auto& part : parts) {
    const std::string* type = string_member(part, "type");
    if (!type) continue;
    if (*type == "reasoning" || *type == "text") {
      std::string text = string_or_empty(part, "text");
      if (text.empty()) continue;
      if (*type == "reasoning") {
        out.push_back(hist::Thinking{std::move(text), {}, {}, {}});
      } else {
        out.push_back(hist::Assistant{std::move(text), {}});
      }
    } else if (*type == "tool") {
      const Json* state = member(part, "state");
      if (!state) continue;
      std::string status = string_or_empty(*state, "status");
      if (status != "completed" && status != "error") continue;
      std::string tool = string_or_empty(part, "tool");
      auto [name, input] = normalize_opencode_tool(tool, value_or_null(*state, "input"));
      hist::ToolCall call;
      call.tool_use_id = string_or_empty(part, "callID");
      call.name = std::move(name);
      call.input = session::RawJson::from(input);
      if (status == "completed") {
        std::string result = string_or_empty(*state, "output");
        if (tool == "skill") result = clean_opencode_skill_output(result);
        if (tool == "read") result = clean_opencode_read_output(result);
        call.result = std::move(result);
      } else {
        std::string error = string_or_empty(*state, "error");
        if (error == kAbortedToolError) interrupted = true;
        call.result = std::move(error);
        call.is_error = true;
      }
      out.push_back(std::move(call));
      if (tool == "question") {
        if (auto note = question_note(status, string_or_empty(*state, "error")))
          out.push_back(std::move(*note));
      }
    }
  }
  if (interrupted) out.push_back(hist::SystemNote{"已被你中断"});
}

// From the folder's running server when there is one; else from OpenCode's database, so
// opening a task starts no server (a server holds hundreds of megabytes).
asio::awaitable<std::vector<Json>> session_messages(std::optional<OpencodeEndpoint> endpoint, fs::path db,
                                                    std::string session_id) {
  if (!endpoint) co_return opencode_db_session_messages(db, session_id);
  OpencodeClient client(co_await asio::this_coro::executor, *endpoint);
  co_return co_await client.session_messages(std::move(session_id));
}

}  // namespace

bool is_text_block(const Json& value) {
  const std::string* type = string_member(value, "type");
  return type && *type == "text";
}

std::vector<std::string> collect_text_part_texts(const Json& parts) {
  std::vector<std::string> out;
  if (!parts.is_array()) return out;
  for (const auto& part : parts) {
    if (is_text_block(part)) out.push_back(string_or_empty(part, "text"));
  }
  return out;
}

std::vector<HistoryEntry> opencode_history_from_messages(const std::vector<Json>& messages) {
  static const Json kNone;
  std::vector<HistoryEntry> out;
  for (const auto& message : messages) {
    const Json* info = member(message, "info");
    const Json* parts = member(message, "parts");
    const Json& i = info ? *info : kNone;
    const Json& p = parts ? *parts : kNone;
    std::string role = string_or_empty(i, "role");
    if (role == "user") {
      user_entry(i, p, out);
    } else if (role == "assistant") {
      assistant_entries(p, out);
    }
  }
  return out;
}

asio::awaitable<std::vector<HistoryEntry>> OpencodeAgent::load_history(dispatch::App& app, state::AppState& st,
                                                                       driver::TaskRef task) {
  const int64_t task_id = task.task_id;
  std::string cwd, session_id;
  // The sessions a new permission closed come first: the chat shows every turn, in order.
  std::vector<std::string> prior;
  {
    auto conn = st.db->lock();
    auto row = store::get_task(*conn, task_id);
    // A task whose workspace is gone is refused even without a session.
    cwd = opencode_task_dir(*conn, task_id);
    if (row.opencode_session_id) session_id = *row.opencode_session_id;
    prior = store::opencode_prior_sessions(*conn, task_id);
    if (session_id.empty() && prior.empty()) co_return std::vector<HistoryEntry>{};
  }
  auto driver = app.try_state<OpencodeDriver>();
  if (!driver) throw driver::family_unavailable(store::CliKind::kOpencode, "load_history");
  auto& pool = *driver->services().pool;
  std::optional<std::string> failure;
  // Earlier sessions OpenCode no longer answers for: skipped, and said so.
  std::vector<std::pair<std::string, std::string>> missed;
  std::vector<HistoryEntry> out;
  try {
    // A running server is used as it is; none is started for a read.
    const auto endpoint = pool.running_server(cwd);
    const fs::path db = opencode_db_path(pool.services().data_dir, opencode_dir_key(cwd));
    for (const auto& earlier : prior) {
      std::optional<std::string> why;
      std::vector<Json> messages;
      try {
        messages = co_await session_messages(endpoint, db, earlier);
      } catch (const std::exception& e) {
        why = e.what();
      }
      if (why) {
        missed.emplace_back(earlier, *why);
        continue;
      }
      auto entries = opencode_history_from_messages(messages);
      out.insert(out.end(), std::make_move_iterator(entries.begin()), std::make_move_iterator(entries.end()));
    }
    if (!session_id.empty()) {
      auto messages = co_await session_messages(endpoint, db, session_id);
      auto entries = opencode_history_from_messages(messages);
      out.insert(out.end(), std::make_move_iterator(entries.begin()), std::make_move_iterator(entries.end()));
    }
  } catch (const std::exception& e) {
    failure = e.what();
  }
  auto emitter = app.try_state<session::TaskEventEmitter>();
  if (!failure && !missed.empty() && missed.size() == prior.size() && session_id.empty()) {
    failure = missed.front().second;
    missed.clear();
  }
  if (failure) {
    log_line("opencode", "task " + std::to_string(task_id) + " 历史拉取失败(降级空历史): " + *failure);
    if (emitter) {
      emitter->emit_task_event(std::to_string(task_id),
                               session::ev::SystemNote{"OpenCode 历史加载失败: " + *failure, std::string("error")});
    }
    co_return std::vector<HistoryEntry>{};
  }
  for (const auto& [earlier, why] : missed) {
    log_line("opencode", "task " + std::to_string(task_id) + " 早前会话 " + earlier + " 读取失败: " + why);
    if (emitter) {
      emitter->emit_task_event(std::to_string(task_id),
                               session::ev::SystemNote{"OpenCode 早前会话 " + earlier + " 的历史加载失败: " + why,
                                                       std::string("warning")});
    }
  }
  co_return out;
}

}  // namespace tw::opencode
