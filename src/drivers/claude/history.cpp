// Claude Code / Qoder transcripts → history entries. Two passes over the lines: the
// first collects prompt time spans, questions and where each tool result sits; the
// second makes the entries. Tool-result texts are rebuilt from their line only when a
// tool call asks for them, so a large transcript is never held as a parsed tree. The
// driver's load_history reads the task's session with them.
#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "base/core/core.h"
#include "dispatch/blocking.h"
#include "dispatch/state.h"
#include "drivers/claude/claude.h"
#include "drivers/claude/session_place.h"
#include "drivers/claude/session_files.h"
#include "drivers/claude/transcript_lines.h"
#include "session/fs_util.h"
#include "session/json_text.h"

namespace tw::session {

using namespace detail;

namespace {

constexpr std::string_view kInterrupted = "已被你中断";
constexpr std::string_view kCompacted = "对话已压缩";

struct Span {
  int64_t first;
  int64_t last;
};

// Where a tool result was recorded: re-read on demand.
struct ResultRef {
  size_t offset = 0;
  size_t length = 0;
  size_t block = 0;
  bool is_error = false;
};

using ResultTable = std::unordered_map<std::string, ResultRef>;

// Records every tool_result of a user line in `results`.
template <class OnResult>
void scan_tool_results(El line, size_t offset, size_t length, ResultTable& results, OnResult&& on_result) {
  auto type = str_field(line, "type");
  if (!type || *type != "user") return;
  auto content = content_of(line);
  if (!content || !is_array(*content)) return;
  size_t index = 0;
  for (El block : array_of(*content)) {
    auto btype = str_field(block, "type");
    auto id = str_field(block, "tool_use_id");
    if (btype && *btype == "tool_result" && id) {
      on_result(*id);
      results[std::string(*id)] = ResultRef{offset, length, index, true_field(block, "is_error")};
    }
    ++index;
  }
}

class ResultReader {
 public:
  ResultReader(std::string_view text, const ResultTable& results) : text_(text), results_(results) {}

  // The result text and error flag of `id`, or none while no result is recorded.
  std::optional<std::pair<std::string, bool>> get(std::string_view id) {
    auto it = results_.find(std::string(id));
    if (it == results_.end()) return std::nullopt;
    const ResultRef& ref = it->second;
    auto line = parser_.parse(text_.substr(ref.offset, ref.length));
    if (!line) return std::nullopt;
    auto content = content_of(*line);
    El block;
    if (!content || content->at(ref.block).get(block) != simdjson::SUCCESS) return std::nullopt;
    return std::make_pair(tool_result_text(field(block, "content")), ref.is_error);
  }

 private:
  std::string_view text_;
  const ResultTable& results_;
  LineParser parser_;
};

hist::ToolCall make_tool_call(El block, std::string id, std::string name, ResultReader& results,
                              std::optional<std::string> parent) {
  hist::ToolCall call;
  call.tool_use_id = std::move(id);
  call.name = std::move(name);
  auto input = field(block, "input");
  call.input.text = input ? minify(*input) : "null";
  if (auto r = results.get(call.tool_use_id)) {
    call.result = std::move(r->first);
    call.is_error = r->second;
  }
  call.parent_tool_use_id = std::move(parent);
  return call;
}

std::string question_text(const std::vector<std::string>& questions, const std::optional<std::string>& result) {
  static constexpr std::string_view kClarify = "The user wants to clarify these questions.";
  static constexpr std::string_view kAnswered = "Your questions have been answered: ";
  std::string out = "AskUserQuestion";
  std::vector<std::string> answers;
  bool discuss = false;
  if (result) {
    std::string_view r = *result;
    if (r.substr(0, kClarify.size()) == kClarify) {
      discuss = true;
    } else if (r.size() >= kAnswered.size() && r.substr(0, kAnswered.size()) == kAnswered) {
      std::string_view rest = r.substr(kAnswered.size());
      size_t pos = 0;
      for (;;) {
        size_t q_open = rest.find('"', pos);
        if (q_open == std::string_view::npos) break;
        size_t q_close = rest.find('"', q_open + 1);
        if (q_close == std::string_view::npos) break;
        if (rest.substr(q_close + 1, 2) != "=\"") break;
        size_t a_open = q_close + 2;
        size_t a_close = rest.find('"', a_open + 1);
        if (a_close == std::string_view::npos) break;
        answers.emplace_back(rest.substr(a_open + 1, a_close - a_open - 1));
        pos = a_close + 1;
      }
    }
  }
  for (size_t i = 0; i < questions.size(); ++i) {
    out += '\n';
    out += questions[i];
    if (!result) out += " → (未答)";
    else if (discuss) out += " → 讨论";
    else out += " → " + (i < answers.size() ? answers[i] : std::string());
  }
  return out;
}

std::vector<UserSegmentWire> user_entry_segments(std::optional<uint32_t> ordinal, std::string_view text,
                                                 std::optional<El> blocks, const CommandNames& known,
                                                 const SidecarSegments& sidecar) {
  if (ordinal) {
    auto it = sidecar.find(*ordinal);
    if (it != sidecar.end()) return it->second;
  }
  if (!blocks) return tokenize_user_text(text, known);
  std::vector<UserSegmentWire> out;
  for (El b : array_of(*blocks)) {
    auto type = str_field(b, "type");
    if (!type) continue;
    if (*type == "image") {
      auto source = field(b, "source");
      auto data = source ? str_field(*source, "data") : std::nullopt;
      if (!data) continue;
      auto mime = str_field(*source, "media_type");
      out.emplace_back(seg::Image{std::string(mime.value_or("")), std::string(*data)});
    } else if (*type == "text") {
      if (auto t = str_field(b, "text")) {
        auto part = tokenize_user_text(*t, known);
        std::move(part.begin(), part.end(), std::back_inserter(out));
      }
    }
  }
  return out;
}

std::optional<std::string> non_empty(std::optional<std::string_view> s) {
  if (!s || s->empty()) return std::nullopt;
  return std::string(*s);
}

void append_subagents(const fs::path& dir, std::vector<HistoryEntry>& out) {
  if (!is_dir_nofollow(dir)) return;
  std::vector<fs::path> metas;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.size() < 10 || name.substr(name.size() - 10) != ".meta.json") continue;
    metas.push_back(it->path());
  }
  std::sort(metas.begin(), metas.end());
  LineParser parser;
  for (const auto& meta : metas) {
    if (!is_regular_file_nofollow(meta)) continue;  // links are not followed out of the session
    std::error_code rec;
    auto text = read_file(meta, rec);
    if (!text) continue;
    auto value = parser.parse(*text);
    if (!value) continue;
    auto tool_use_id = non_empty(str_field(*value, "toolUseId"));
    if (!tool_use_id) continue;
    std::string stem = meta.filename().string();
    while (stem.size() >= 10 && stem.substr(stem.size() - 10) == ".meta.json") stem.resize(stem.size() - 10);
    fs::path transcript = dir / (stem + ".jsonl");
    if (!is_regular_file_nofollow(transcript)) continue;
    auto body = read_file(transcript, rec);
    if (!body) continue;
    auto entries = parse_subagent_transcript(*body, *tool_use_id);
    std::move(entries.begin(), entries.end(), std::back_inserter(out));
  }
}

}  // namespace

std::vector<HistoryEntry> parse_claude_history(std::string_view text, const CommandNames& known,
                                               std::optional<std::string_view> sidecar_text,
                                               const std::optional<fs::path>& subagents_dir) {
  std::unordered_map<std::string, Span> spans;
  std::unordered_map<std::string, std::vector<std::string>> questions;
  std::unordered_set<std::string> answered;
  ResultTable results;
  LineParser parser;

  // First pass. Claude Code writes the prompt id on the user's lines only: the answer's lines
  // that follow carry none, and belong to the prompt before them until another one starts.
  std::optional<std::string> current_prompt;
  for_each_line(text, [&](std::string_view piece, size_t offset) {
    auto line = parser.parse(piece);
    if (!line || is_hidden_line(*line)) return;
    if (auto prompt = str_field(*line, "promptId")) current_prompt = std::string(*prompt);
    auto stamp = str_field(*line, "timestamp");
    if (current_prompt && stamp) {
      if (auto ms = parse_timestamp_ms(*stamp)) {
        auto [it, fresh] = spans.try_emplace(*current_prompt, Span{*ms, *ms});
        if (!fresh) {
          it->second.first = std::min(it->second.first, *ms);
          it->second.last = std::max(it->second.last, *ms);
        }
      }
    }
    scan_tool_results(*line, offset, piece.size(), results, [&](std::string_view id) {
      if (questions.count(std::string(id))) answered.insert(std::string(id));
    });
    auto type = str_field(*line, "type");
    if (type && *type == "assistant") {
      auto content = content_of(*line);
      if (!content || !is_array(*content)) return;
      for (El block : array_of(*content)) {
        auto btype = str_field(block, "type");
        auto name = str_field(block, "name");
        auto id = str_field(block, "id");
        if (!btype || *btype != "tool_use" || !name || *name != "AskUserQuestion" || !id) continue;
        auto input = field(block, "input");
        auto qs = input ? field(*input, "questions") : std::nullopt;
        questions[std::string(*id)] = qs && is_array(*qs) ? question_texts(*qs) : std::vector<std::string>{};
      }
    }
  });

  SidecarSegments sidecar = parse_sidecar_segments(sidecar_text);
  ResultReader result_reader(text, results);
  std::vector<HistoryEntry> out;
  std::optional<std::string> last_prompt;
  uint32_t next_ordinal = 0;

  auto push_user = [&](El line, std::string entry_text, std::optional<El> blocks) {
    hist::User user;
    auto prompt = str_field(line, "promptId");
    if (prompt && !(last_prompt && *last_prompt == *prompt)) {
      auto it = spans.find(std::string(*prompt));
      if (it != spans.end()) {
        user.started_at_ms = it->second.first;
        user.ended_at_ms = it->second.last;
      }
    }
    last_prompt = prompt ? std::optional<std::string>(std::string(*prompt)) : std::nullopt;
    // Ordinals count exactly the lines the cut and edit code counts.
    std::optional<uint32_t> ordinal;
    if (is_real_user_message(line)) ordinal = next_ordinal++;
    user.segments = user_entry_segments(ordinal, entry_text, blocks, known, sidecar);
    user.text = std::move(entry_text);
    out.emplace_back(std::move(user));
  };

  // Second pass.
  for_each_line(text, [&](std::string_view piece, size_t) {
    auto parsed = parser.parse(piece);
    if (!parsed || is_hidden_line(*parsed)) return;
    El line = *parsed;
    auto type = str_field(line, "type");
    auto content = content_of(line);
    if (!type || !content) return;
    if (*type == "assistant" && is_array(*content)) {
      auto parent = non_empty(str_field(line, "parentToolUseId"));
      std::string thinking = thinking_text(*content);
      if (!thinking.empty()) out.emplace_back(hist::Thinking{std::move(thinking), parent, {}, {}});
      std::string said = text_block_text(*content);
      if (!said.empty()) out.emplace_back(hist::Assistant{std::move(said), parent});
      for (El block : array_of(*content)) {
        auto btype = str_field(block, "type");
        if (!btype || *btype != "tool_use") continue;
        std::string name(str_field(block, "name").value_or(""));
        std::string id(str_field(block, "id").value_or(""));
        if (name.empty()) continue;
        if (name == "AskUserQuestion") {
          if (!answered.count(id)) {
            auto q = questions.find(id);
            out.emplace_back(hist::ToolAsk{question_text(
                q == questions.end() ? std::vector<std::string>{} : q->second, std::nullopt)});
          }
        } else if (!id.empty()) {
          out.emplace_back(make_tool_call(block, std::move(id), std::move(name), result_reader, parent));
        }
      }
      return;
    }
    if (*type != "user") return;
    if (is_array(*content)) {
      if (is_interrupt_marker(*content)) {
        out.emplace_back(hist::SystemNote{std::string(kInterrupted)});
        return;
      }
      std::string t = user_content_text(*content);
      if (!t.empty()) {
        std::string entry_text = command_text_from_tags(t).value_or(t);
        push_user(line, std::move(entry_text), *content);
      }
      for (El block : array_of(*content)) {
        auto btype = str_field(block, "type");
        auto id = str_field(block, "tool_use_id");
        if (!btype || *btype != "tool_result" || !id) continue;
        auto q = questions.find(std::string(*id));
        if (q == questions.end()) continue;
        auto c = field(block, "content");
        std::string result = c && is_string(*c) ? std::string(c->get_string().value_unsafe()) : std::string();
        out.emplace_back(hist::ToolAsk{question_text(q->second, result)});
      }
    } else if (is_string(*content)) {
      std::string_view c = content->get_string().value_unsafe();
      if (is_compact_notice(c)) {
        out.emplace_back(hist::SystemNote{std::string(kCompacted)});
      } else if (!c.empty()) {
        std::string entry_text = command_text_from_tags(c).value_or(std::string(c));
        push_user(line, std::move(entry_text), std::nullopt);
      }
    }
  });

  if (subagents_dir) append_subagents(*subagents_dir, out);
  return out;
}

std::vector<HistoryEntry> parse_subagent_transcript(std::string_view text, std::string_view parent_id) {
  ResultTable results;
  LineParser parser;
  auto kept = [&](El line) {
    return !true_field(line, "isMeta") || injected_coordinator_message(line).has_value();
  };
  for_each_line(text, [&](std::string_view piece, size_t offset) {
    auto line = parser.parse(piece);
    if (!line || !kept(*line)) return;
    scan_tool_results(*line, offset, piece.size(), results, [](std::string_view) {});
  });
  ResultReader result_reader(text, results);
  std::vector<HistoryEntry> out;
  const std::optional<std::string> parent = std::string(parent_id);
  for_each_line(text, [&](std::string_view piece, size_t) {
    auto line = parser.parse(piece);
    if (!line || !kept(*line)) return;
    if (auto injected = injected_coordinator_message(*line)) {
      out.emplace_back(hist::SubAgentPromptInjected{std::move(*injected), parent});
      return;
    }
    auto type = str_field(*line, "type");
    auto content = content_of(*line);
    if (!type || *type != "assistant" || !content || !is_array(*content)) return;
    std::string thinking = thinking_text(*content);
    if (!thinking.empty()) out.emplace_back(hist::Thinking{std::move(thinking), parent, {}, {}});
    std::string said = text_block_text(*content);
    if (!said.empty()) out.emplace_back(hist::Assistant{std::move(said), parent});
    for (El block : array_of(*content)) {
      auto btype = str_field(block, "type");
      if (!btype || *btype != "tool_use") continue;
      std::string name(str_field(block, "name").value_or(""));
      std::string id(str_field(block, "id").value_or(""));
      if (name.empty() || id.empty() || name == "AskUserQuestion") continue;
      out.emplace_back(make_tool_call(block, std::move(id), std::move(name), result_reader, parent));
    }
  });
  return out;
}

std::vector<HistoryEntry> read_claude_session_history(bool qoder, std::string_view cwd,
                                                      std::string_view session_id,
                                                      const CommandNames& known) {
  fs::path transcript = claude_session_transcript_path(qoder, cwd, session_id);
  if (!path_exists(transcript)) return {};
  std::error_code ec;
  auto text = read_file(transcript, ec);
  if (!text) throw AppError::io(os_error_text(ec));
  std::optional<std::string> sidecar;
  try {
    std::error_code sec;
    sidecar = read_file(claude_session_sidecar_path(qoder, cwd, session_id), sec);
  } catch (const AppError&) {
  }
  std::optional<fs::path> subagents;
  try {
    subagents = claude_session_subagents_dir(qoder, cwd, session_id);
  } catch (const AppError&) {
  }
  std::optional<std::string_view> sidecar_view;
  if (sidecar) sidecar_view = *sidecar;
  return parse_claude_history(*text, known, sidecar_view, subagents);
}

}  // namespace tw::session

namespace tw::claude {

namespace {

std::string task_tag(int64_t id) { return "task " + std::to_string(id); }

// An absent workspace or session is an empty history, not an error. Blocking.
std::vector<session::HistoryEntry> read_task_history(dispatch::App& app, state::AppState& st, int64_t task_id) {
  detail::SessionPlace p;
  {
    auto conn = st.db->lock();
    p = detail::read_session_place(*conn, task_id);
  }
  if (!p.workspace) {
    log_line("[load_history]", task_tag(task_id) + ": workspace missing");
    return {};
  }
  if (!p.session_id) {
    log_line("[load_history]", task_tag(task_id) + ": no claude_session_id");
    return {};
  }
  session::CommandNames known;
  if (auto hooks = app.try_state<ClaudeHooks>(); hooks && hooks->palette_commands) {
    known = hooks->palette_commands(p.cwd, p.qoder);
  }
  auto entries = session::read_claude_session_history(p.qoder, p.cwd, *p.session_id, known);
  if (entries.empty()) {
    log_line("[load_history]", task_tag(task_id) + ": history empty (missing file or empty parse)");
  }
  return entries;
}

}  // namespace

asio::awaitable<std::vector<session::HistoryEntry>> ClaudeAgent::load_history(dispatch::App& app,
                                                                              state::AppState& st,
                                                                              driver::TaskRef task) {
  dispatch::App* a = &app;
  state::AppState* state = &st;
  auto read = [a, state, task_id = task.task_id] { return read_task_history(*a, *state, task_id); };
  co_return co_await dispatch::on_blocking(app, read);
}

}  // namespace tw::claude
