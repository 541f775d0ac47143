// Claude Code / Qoder transcripts → history entries. Two passes over the lines: the
// first collects prompt time spans, questions and where each tool result sits; the
// second makes the entries. Tool-result texts are rebuilt from their line only when a
// tool call asks for them, so a large transcript is never held as a parsed tree. The
// driver's load_history reads the task's session with them.
#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "base/core/core.h"
#include "base/core/line_file.h"
#include "dispatch/blocking.h"
#include "dispatch/state.h"
#include "drivers/claude/claude.h"
#include "drivers/claude/session_place.h"
#include "drivers/claude/session_files.h"
#include "drivers/claude/transcript_lines.h"
#include "session/fs_util.h"
#include "session/json_text.h"
#include "session/sidecar.h"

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

// Records every tool_result of a user line in `results` (when given).
template <class OnResult>
void scan_tool_results(El line, size_t offset, size_t length, ResultTable* results, OnResult&& on_result) {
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
      if (results) (*results)[std::string(*id)] = ResultRef{offset, length, index, true_field(block, "is_error")};
    }
    ++index;
  }
}

// A transcript as the two passes read it: its lines in order, and one line again by where
// it lies. A text held whole and a file read a block at a time both are one.
class TextLines {
 public:
  explicit TextLines(std::string_view text) : text_(text) {}
  template <class F>
  void each(F&& f) {
    for_each_line(text_, [&](std::string_view line, size_t at) { f(line, static_cast<uint64_t>(at)); });
  }
  std::optional<std::string_view> at(uint64_t offset, size_t length) { return text_.substr(offset, length); }

 private:
  std::string_view text_;
};

class FileLines {
 public:
  explicit FileLines(LineFile& file) : file_(file) {}
  // A file that stops reading half-way fails the read, as a whole-file read would.
  template <class F>
  void each(F&& f) {
    file_.rewind();
    if (!for_each_file_line(file_, f)) throw AppError::io(os_error_text(file_.error()));
  }
  std::optional<std::string_view> at(uint64_t offset, size_t length) {
    line_ = file_.read_at(offset, length);
    if (!line_) return std::nullopt;
    return std::string_view(*line_);
  }

 private:
  LineFile& file_;
  std::optional<std::string> line_;
};

template <class Lines>
class ResultReader {
 public:
  ResultReader(Lines& lines, const ResultTable& results) : lines_(lines), results_(results) {}

  // The result text and error flag of `id`, or none while no result is recorded.
  std::optional<std::pair<std::string, bool>> get(std::string_view id) {
    auto it = results_.find(std::string(id));
    if (it == results_.end()) return std::nullopt;
    const ResultRef& ref = it->second;
    auto text = lines_.at(ref.offset, ref.length);
    if (!text) return std::nullopt;
    auto line = parser_.parse(*text);
    if (!line) return std::nullopt;
    auto content = content_of(*line);
    El block;
    if (!content || content->at(ref.block).get(block) != simdjson::SUCCESS) return std::nullopt;
    return std::make_pair(tool_result_text(field(block, "content")), ref.is_error);
  }

 private:
  Lines& lines_;
  const ResultTable& results_;
  LineParser parser_;
};

template <class Results>
hist::ToolCall make_tool_call(El block, std::string id, std::string name, Results& results,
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

template <class Lines>
std::vector<HistoryEntry> parse_subagent_lines(Lines& lines, std::string_view parent_id);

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
    auto file = LineFile::open(transcript, rec, /*regular_only=*/true);
    if (!file) continue;
    std::vector<HistoryEntry> entries;
    try {
      FileLines lines(*file);
      entries = parse_subagent_lines(lines, *tool_use_id);
    } catch (const AppError& e) {
      // A sub-agent's transcript that stops reading leaves out its own entries only.
      log_line("[load_history]", "sub-agent transcript unreadable, skipped: " + e.text());
      continue;
    }
    std::move(entries.begin(), entries.end(), std::back_inserter(out));
  }
}

}  // namespace

namespace {

// A search reads only the texts, roles and parent ids of the entries: it leaves out prompt
// times, segments, tool inputs and results, and parses no line in the first pass until one
// can name a question, since only questions make that pass matter to it.
enum class Reading { kWhole, kSearch };

// The entries of the main transcript, handed to `take` (which answers whether it wants
// more; once it does not, the rest of the file is still read, so that a read failure fails
// the whole read as before, but not parsed).
template <Reading kReading, class Lines, class Take>
void history_entries(Lines& lines, const CommandNames& known, std::optional<std::string_view> sidecar_text,
                     Take&& take) {
  constexpr bool kWhole = kReading == Reading::kWhole;
  std::unordered_map<std::string, Span> spans;
  std::unordered_map<std::string, std::vector<std::string>> questions;
  std::unordered_set<std::string> answered;
  ResultTable results;
  LineParser parser;

  // First pass. Claude Code writes the prompt id on the user's lines only: the answer's lines
  // that follow carry none, and belong to the prompt before them until another one starts.
  std::optional<std::string> current_prompt;
  bool question_seen = false;
  lines.each([&](std::string_view piece, uint64_t offset) {
    if constexpr (!kWhole) {
      // Before the first question the pass adds nothing a search reads. A line can name one
      // only with the name written out, or with letters of it escaped as \uXXXX.
      if (!question_seen) {
        if (piece.find("AskUserQuestion") == std::string_view::npos && piece.find("\\u") == std::string_view::npos) {
          return;
        }
        question_seen = true;
      }
    }
    auto line = parser.parse(piece);
    if (!line || is_hidden_line(*line)) return;
    if constexpr (kWhole) {
      if (auto prompt = str_field(*line, "promptId")) current_prompt = std::string(*prompt);
      auto stamp = str_field(*line, "timestamp");
      // Only the conversation's own lines: the CLI's bookkeeping (the queue of the next
      // message, written as the user sends it) would stretch a turn to the next message.
      auto kind = str_field(*line, "type");
      bool spoken = kind && (*kind == "user" || *kind == "assistant");
      if (current_prompt && stamp && spoken) {
        if (auto ms = parse_timestamp_ms(*stamp)) {
          auto [it, fresh] = spans.try_emplace(*current_prompt, Span{*ms, *ms});
          if (!fresh) {
            it->second.first = std::min(it->second.first, *ms);
            it->second.last = std::max(it->second.last, *ms);
          }
        }
      }
    }
    scan_tool_results(*line, offset, piece.size(), kWhole ? &results : nullptr, [&](std::string_view id) {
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

  SidecarSegments sidecar = kWhole ? parse_sidecar_segments(sidecar_text) : SidecarSegments{};
  ResultReader result_reader(lines, results);
  bool more = true;
  auto emit = [&](HistoryEntry&& e) {
    if (more) more = take(std::move(e));
  };
  std::optional<std::string> last_prompt;
  uint32_t next_ordinal = 0;

  auto push_user = [&](El line, std::string entry_text, std::optional<El> blocks) {
    hist::User user;
    if constexpr (!kWhole) {
      user.text = std::move(entry_text);
      emit(std::move(user));
      return;
    }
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
    emit(std::move(user));
  };

  // Second pass.
  lines.each([&](std::string_view piece, uint64_t) {
    if (!more) return;
    auto parsed = parser.parse(piece);
    if (!parsed || is_hidden_line(*parsed)) return;
    El line = *parsed;
    auto type = str_field(line, "type");
    auto content = content_of(line);
    if (!type || !content) return;
    if (*type == "assistant" && is_array(*content)) {
      auto parent = non_empty(str_field(line, "parentToolUseId"));
      std::string thinking = thinking_text(*content);
      if (!thinking.empty()) emit(hist::Thinking{std::move(thinking), parent, {}, {}});
      std::string said = text_block_text(*content);
      if (!said.empty()) emit(hist::Assistant{std::move(said), parent});
      for (El block : array_of(*content)) {
        auto btype = str_field(block, "type");
        if (!btype || *btype != "tool_use") continue;
        std::string name(str_field(block, "name").value_or(""));
        std::string id(str_field(block, "id").value_or(""));
        if (name.empty()) continue;
        if (name == "AskUserQuestion") {
          if (!answered.count(id)) {
            auto q = questions.find(id);
            emit(hist::ToolAsk{question_text(
                q == questions.end() ? std::vector<std::string>{} : q->second, std::nullopt)});
          }
        } else if (!id.empty()) {
          if constexpr (kWhole) {
            emit(make_tool_call(block, std::move(id), std::move(name), result_reader, parent));
          } else {
            hist::ToolCall call;
            call.parent_tool_use_id = parent;
            emit(std::move(call));
          }
        }
      }
      return;
    }
    if (*type != "user") return;
    if (is_array(*content)) {
      if (is_interrupt_marker(*content)) {
        emit(hist::SystemNote{std::string(kInterrupted)});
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
        emit(hist::ToolAsk{question_text(q->second, result)});
      }
    } else if (is_string(*content)) {
      std::string_view c = content->get_string().value_unsafe();
      if (is_compact_notice(c)) {
        emit(hist::SystemNote{std::string(kCompacted)});
      } else if (!c.empty()) {
        std::string entry_text = command_text_from_tags(c).value_or(std::string(c));
        push_user(line, std::move(entry_text), std::nullopt);
      }
    }
  });
}

template <class Lines>
std::vector<HistoryEntry> parse_history_lines(Lines& lines, const CommandNames& known,
                                              std::optional<std::string_view> sidecar_text,
                                              const std::optional<fs::path>& subagents_dir) {
  std::vector<HistoryEntry> out;
  history_entries<Reading::kWhole>(lines, known, sidecar_text, [&](HistoryEntry&& e) {
    out.push_back(std::move(e));
    return true;
  });
  if (subagents_dir) append_subagents(*subagents_dir, out);
  return out;
}

template <class Lines>
std::vector<HistoryEntry> parse_subagent_lines(Lines& lines, std::string_view parent_id) {
  ResultTable results;
  LineParser parser;
  auto kept = [&](El line) {
    return !true_field(line, "isMeta") || injected_coordinator_message(line).has_value();
  };
  lines.each([&](std::string_view piece, uint64_t offset) {
    auto line = parser.parse(piece);
    if (!line || !kept(*line)) return;
    scan_tool_results(*line, offset, piece.size(), &results, [](std::string_view) {});
  });
  ResultReader result_reader(lines, results);
  std::vector<HistoryEntry> out;
  const std::optional<std::string> parent = std::string(parent_id);
  lines.each([&](std::string_view piece, uint64_t) {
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

}  // namespace

std::vector<HistoryEntry> parse_claude_history(std::string_view text, const CommandNames& known,
                                               std::optional<std::string_view> sidecar_text,
                                               const std::optional<fs::path>& subagents_dir) {
  TextLines lines(text);
  return parse_history_lines(lines, known, sidecar_text, subagents_dir);
}

std::vector<HistoryEntry> parse_subagent_transcript(std::string_view text, std::string_view parent_id) {
  TextLines lines(text);
  return parse_subagent_lines(lines, parent_id);
}

std::vector<HistoryEntry> read_claude_session_history(bool qoder, std::string_view cwd,
                                                      std::string_view session_id,
                                                      const CommandNames& known) {
  fs::path transcript = claude_session_transcript_path(qoder, cwd, session_id);
  if (!path_exists(transcript)) return {};
  // Read a block at a time: a transcript can run to gigabytes, and the history made of it
  // is what the answer has to hold, not the file beside it.
  std::error_code ec;
  auto file = LineFile::open(transcript, ec);
  if (!file) throw AppError::io(os_error_text(ec));
  std::optional<std::string> sidecar;
  try {
    std::error_code sec;
    sidecar = read_file(claude_session_sidecar_path(qoder, cwd, session_id), sec);
  } catch (const AppError&) {
    // An unnamed sidecar: the history shows the transcript's own text.
  }
  std::optional<fs::path> subagents;
  try {
    subagents = claude_session_subagents_dir(qoder, cwd, session_id);
  } catch (const AppError&) {
    // No sub-agent folder: the history has no sub-agent transcripts.
  }
  std::optional<std::string_view> sidecar_view;
  if (sidecar) sidecar_view = *sidecar;
  FileLines lines(*file);
  return parse_history_lines(lines, known, sidecar_view, subagents);
}

void search_claude_session_history(bool qoder, std::string_view cwd, std::string_view session_id,
                                   const std::function<bool(const HistoryEntry&)>& take) {
  fs::path transcript = claude_session_transcript_path(qoder, cwd, session_id);
  if (!path_exists(transcript)) return;
  std::error_code ec;
  auto file = LineFile::open(transcript, ec);
  if (!file) throw AppError::io(os_error_text(ec));
  FileLines lines(*file);
  history_entries<Reading::kSearch>(lines, CommandNames{}, std::nullopt, [&](HistoryEntry&& e) { return take(e); });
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
