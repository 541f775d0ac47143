// load_history: a task's conversation read back from its agent's own session record, with
// the user's answers to permission prompts and the notes a turn ended with that no such
// record keeps put back in it.
#include <algorithm>

#include "session/open_tool_cards.h"
#include "store/permission_answers.h"
#include "store/turn_notes.h"
#include "tasks/lifecycle/common.h"
#include "tasks/lifecycle/parts.h"

namespace tw::task_cmds {

namespace detail {

namespace {

namespace hist = session::hist;

// Written in the one language the backend writes its notes in; the window words the note
// from the answer and the tool, and a question an agent put as its own options (the card
// of choices) from the option chosen, or as skipped.
session::HistoryEntry permission_note(const store::PermissionAnswerRecord& a) {
  const bool allowed = a.behavior == "allow" || a.behavior == "allow_always";
  if (a.tool_name == "AskUserQuestion" && a.option_name) {
    return hist::SystemNote{allowed ? "已选择:" + *a.option_name : "已跳过提问", a.behavior,
                            a.tool_name, a.option_name};
  }
  return hist::SystemNote{(allowed ? "已允许 " : "已拒绝 ") + a.tool_name, a.behavior, a.tool_name};
}

// A card of the call: the call's own, or one of those a call split into (a patch shows a
// card of each file it touches, named "<call>:f0:h0" and so on).
bool card_of(const hist::ToolCall& card, std::string_view call) {
  std::string_view id = card.tool_use_id;
  return id.starts_with(call) && (id.size() == call.size() || id[call.size()] == ':');
}

// Where the live note stood: right after the tool call it asked about (its last card). A
// family that names no tool call gets it at the end of the turn under way when it was
// given, known by the turns' start times; none when the history has no such tool call or
// no times.
std::optional<size_t> note_place(const std::vector<session::HistoryEntry>& entries,
                                 const store::PermissionAnswerRecord& a) {
  if (a.tool_use_id) {
    std::optional<size_t> after;
    for (size_t i = 0; i < entries.size(); ++i) {
      const auto* call = std::get_if<hist::ToolCall>(&entries[i]);
      if (call && card_of(*call, *a.tool_use_id)) after = i + 1;
    }
    return after;
  }
  bool timed = false;
  for (size_t i = 0; i < entries.size(); ++i) {
    const auto* user = std::get_if<hist::User>(&entries[i]);
    if (!user || !user->started_at_ms) continue;
    if (*user->started_at_ms > a.answered_at_ms)
      return timed ? std::optional<size_t>(i) : std::nullopt;
    timed = true;
  }
  return timed ? std::optional<size_t>(entries.size()) : std::nullopt;
}

std::vector<session::HistoryEntry> with_permission_notes(
    std::vector<session::HistoryEntry> entries,
    const std::vector<store::PermissionAnswerRecord>& answers) {
  std::vector<std::pair<size_t, const store::PermissionAnswerRecord*>> notes;
  for (const auto& a : answers) {
    if (auto at = note_place(entries, a)) notes.emplace_back(*at, &a);
  }
  if (notes.empty()) return entries;
  // Answers given one after another at one place stay in their order.
  std::stable_sort(notes.begin(), notes.end(),
                   [](const auto& x, const auto& y) { return x.first < y.first; });
  std::vector<session::HistoryEntry> out;
  out.reserve(entries.size() + notes.size());
  auto next = notes.begin();
  for (size_t i = 0; i <= entries.size(); ++i) {
    for (; next != notes.end() && next->first == i; ++next)
      out.push_back(permission_note(*next->second));
    if (i < entries.size()) out.push_back(std::move(entries[i]));
  }
  return out;
}

// Where each turn starts: at its user message. What comes before the first belongs to none.
std::vector<size_t> turn_starts(const std::vector<session::HistoryEntry>& entries) {
  std::vector<size_t> users;
  for (size_t i = 0; i < entries.size(); ++i)
    if (std::holds_alternative<hist::User>(entries[i])) users.push_back(i);
  return users;
}

// A note the record holds too (a cut call's turn reads as interrupted from it) stands once,
// where the kept notes put it: in the order the chat showed them.
void drop_held_note(std::vector<session::HistoryEntry>& turn, const store::TurnNoteRecord& n) {
  auto held = std::find_if(turn.begin(), turn.end(), [&](const session::HistoryEntry& e) {
    const auto* note = std::get_if<hist::SystemNote>(&e);
    return note && !note->behavior && note->text == n.text;
  });
  if (held != turn.end()) turn.erase(held);
}

// A turn whose agent went in the middle of it (its kept notes hold that one's): the agent's
// record cannot tell the calls the crash cut from those an interrupt cut, and reads them as
// interrupted; they read as cut by the crash instead, as their cards ended live, and the
// interrupt the record made of the turn's end was none.
void read_as_crashed(std::vector<session::HistoryEntry>& turn) {
  std::erase_if(turn, [](const session::HistoryEntry& e) {
    const auto* note = std::get_if<hist::SystemNote>(&e);
    return note && !note->behavior && note->text == session::kInterruptedByUserText;
  });
  for (auto& e : turn) {
    auto* call = std::get_if<hist::ToolCall>(&e);
    if (call && call->is_error && call->result == session::kInterruptedByUserText)
      call->result = std::string(session::kCutByCrashText);
  }
}

// Each kept note ends the turn of the user message it was kept with; one whose message the
// record lacks (the agent never wrote it) has no place and stays out.
std::vector<session::HistoryEntry> with_turn_notes(
    std::vector<session::HistoryEntry> entries, const std::vector<store::TurnNoteRecord>& notes) {
  if (notes.empty()) return entries;
  const std::vector<size_t> starts = turn_starts(entries);
  std::vector<session::HistoryEntry> out;
  out.reserve(entries.size() + notes.size());
  const size_t lead = starts.empty() ? entries.size() : starts[0];
  std::move(entries.begin(), entries.begin() + lead, std::back_inserter(out));
  for (size_t n = 0; n < starts.size(); ++n) {
    const size_t to = n + 1 < starts.size() ? starts[n + 1] : entries.size();
    std::vector<session::HistoryEntry> turn(std::make_move_iterator(entries.begin() + starts[n]),
                                            std::make_move_iterator(entries.begin() + to));
    std::vector<const store::TurnNoteRecord*> kept;
    for (const auto& k : notes)
      if (k.user_ordinal == static_cast<int64_t>(n)) kept.push_back(&k);
    if (std::any_of(kept.begin(), kept.end(), [](const auto* k) { return k->crashed; }))
      read_as_crashed(turn);
    for (const auto* k : kept) drop_held_note(turn, *k);
    std::move(turn.begin(), turn.end(), std::back_inserter(out));
    for (const auto* k : kept) out.push_back(hist::SystemNote{k->text, {}, {}, {}, k->level});
  }
  return out;
}

}  // namespace

asio::awaitable<dispatch::Reply> load_history(dispatch::App* app, std::shared_ptr<state::AppState> st,
                                   int64_t task_id) {
  store::Task task;
  std::vector<store::PermissionAnswerRecord> answers;
  std::vector<store::TurnNoteRecord> notes;
  {
    auto conn = st->db->lock();
    task = store::get_task(*conn, task_id);
    answers = store::list_permission_answers(*conn, task_id);
    notes = store::list_turn_notes(*conn, task_id);
  }
  if (auto d = driver::find_driver(*app, task.cli_kind)) {
    driver::TaskRef ref{task_id, task.cli_kind};
    auto entries = co_await d->load_history(*app, *st, ref);
    // Written out on the blocking pool: the entries die there, and the answer (often many
    // megabytes) leaves as the text the window receives.
    auto write = [entries = std::move(entries), answers = std::move(answers),
                  notes = std::move(notes)]() mutable {
      return history_json(
          with_turn_notes(with_permission_notes(std::move(entries), answers), notes));
    };
    dispatch::Reply answer = co_await on_blocking(*app, std::move(write));
    co_return answer;
  }
  // The family's session exists, but its reader belongs to a driver this build lacks.
  throw family_unavailable(task.cli_kind, "load_history");
}

void register_history_commands(dispatch::Dispatcher& d) {
  d.on_async("load_history", [](dispatch::Args& a) -> dispatch::AsyncBody {
    auto task_id = a.integer("taskId");
    auto st = a.state_ptr<state::AppState>("state");
    dispatch::App* app = &a.app();
    return [task_id, st, app] { return load_history(app, st, task_id); };
  });
}

}  // namespace detail
}  // namespace tw::task_cmds
