// Which dsh session belongs to which task (one application setting), and a session's
// stored history turned into the history entries the window shows.
#include <charconv>

#include "base/json/limited.h"
#include "drivers/dsh/dsh.h"
#include "drivers/dsh/json_access.h"
#include "session/history_entry.h"
#include "store/settings.h"

namespace tw::dsh {

using namespace detail;
namespace hist = session::hist;

// ---- Session ids ------------------------------------------------------------------------

namespace {

// A task id written as a decimal member name ("7", "-3", "+7" and "007" are accepted as
// the setting's first writer accepted them).
std::optional<int64_t> parse_task_key(std::string_view key) {
  if (!key.empty() && key.front() == '+') key.remove_prefix(1);
  if (key.empty() || key.front() == '+') return std::nullopt;
  int64_t value = 0;
  auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), value);
  if (ec != std::errc() || end != key.data() + key.size()) return std::nullopt;
  return value;
}

}  // namespace

std::map<int64_t, std::string> parse_dsh_session_map(std::string_view text) {
  std::map<int64_t, std::string> out;
  Json value = tw::json::parse_limited<Json>(text, false);
  if (!value.is_object()) return {};
  for (const auto& [key, session] : value.items()) {
    auto task = parse_task_key(key);
    // A value of another shape reads as a whole as no sessions at all.
    if (!task || !session.is_string()) return {};
    out[*task] = session.get<std::string>();
  }
  return out;
}

std::string dsh_session_map_text(const std::map<int64_t, std::string>& map) {
  Json value = Json::object();
  for (const auto& [task, session] : map) value[std::to_string(task)] = session;
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::map<int64_t, std::string> load_dsh_session_map(store::Conn& c) {
  auto text = store::get_setting(c, kDshSessionIdsKey);
  if (!text) return {};
  return parse_dsh_session_map(*text);
}

void save_dsh_session_map(store::Conn& c, const std::map<int64_t, std::string>& map) {
  store::set_setting(c, kDshSessionIdsKey, dsh_session_map_text(map));
}

std::optional<std::string> load_dsh_session_id(store::Conn& c, int64_t task_id) {
  auto map = load_dsh_session_map(c);
  auto it = map.find(task_id);
  if (it == map.end()) return std::nullopt;
  return it->second;
}

void save_dsh_session_id(store::Conn& c, int64_t task_id, const std::string& session_id) {
  auto map = load_dsh_session_map(c);
  map[task_id] = session_id;
  save_dsh_session_map(c, map);
}

void forget_dsh_session_id(store::Conn& c, int64_t task_id) {
  auto map = load_dsh_session_map(c);
  if (map.erase(task_id) > 0) save_dsh_session_map(c, map);
}

// ---- History ----------------------------------------------------------------------------

namespace {

struct AskedQuestion {
  std::string id;
  std::string text;
};

class HistoryBuilder {
 public:
  void add(const Json& element) {
    const Json* event = field(element, "event");
    const Json* data = field(event, "data");
    const std::string* kind = str_ptr(field(event, "type"));
    if (kind == nullptr) return;
    if (*kind == "assistant/message") {
      assistant_message(data);
    } else if (*kind == "user/message") {
      user_message(data);
    } else if (*kind == "tool/call") {
      tool_call(data);
    } else if (*kind == "tool/result") {
      tool_result(data);
    } else if (*kind == "turn/end") {
      end_open_calls(str_equals(field(field(data, "reason"), "kind"), "cancelled"));
    }
  }

  std::vector<HistoryEntry> take(bool last_turn_may_run) {
    end_open_calls(!last_turn_may_run);
    return std::move(out_);
  }

 private:
  void assistant_message(const Json* data) {
    const Json* content = field(field(data, "message"), "content");
    if (const Json* parts = array_ptr(content)) {
      std::string thinking;
      for (const auto& part : *parts) {
        if (!str_equals(field(part, "type"), "reasoning")) continue;
        if (const std::string* t = str_ptr(field(part, "text"))) thinking += *t;
      }
      if (!thinking.empty()) out_.push_back(hist::Thinking{std::move(thinking), {}, {}, {}});
    }
    std::string text = dsh_content_text(content);
    if (!text.empty()) out_.push_back(hist::Assistant{std::move(text), {}});
  }

  void user_message(const Json* data) {
    std::string text = dsh_content_text(field(data, "content"));
    if (data == nullptr || is_dsh_user_source(*data)) {
      out_.push_back(hist::User{std::move(text), {}, {}, {}});
      return;
    }
    const Json* source = field(data, "source");
    out_.push_back(hist::ContextInjection{dsh_context_label(source), dsh_context_source(source),
                                          dsh_context_items(source), std::move(text)});
  }

  void tool_call(const Json* data) {
    std::string call_id = text_of(data, "callId");
    std::string name = text_of(data, "name");
    if (name == "ask_user_question") {
      std::vector<AskedQuestion> asked;
      Json args = tw::json::parse_limited<Json>(text_of(data, "arguments"), false);
      if (const Json* questions = array_ptr(field(args, "questions"))) {
        for (const auto& q : *questions) {
          if (const std::string* id = str_ptr(field(q, "id"))) asked.push_back({*id, text_of(&q, "question")});
        }
      }
      asked_questions_[call_id] = std::move(asked);
      return;
    }
    tool_call_index_[call_id] = out_.size();
    turn_calls_.push_back(out_.size());
    out_.push_back(hist::ToolCall{std::move(call_id), normalize_dsh_tool_name(name),
                                  session::RawJson::from(parse_dsh_tool_input(field(data, "arguments"))),
                                  std::nullopt, false, std::nullopt});
  }

  void tool_result(const Json* data) {
    const Json* message = field(data, "message");
    const Json* content = array_ptr(field(message, "content"));
    std::string call_id;
    if (auto id = opt_text(data, "callId")) {
      call_id = *id;
    } else if (auto sid = opt_text(field(message, "source"), "callId")) {
      call_id = *sid;
    } else if (content != nullptr) {
      for (const auto& part : *content) {
        if (str_equals(field(part, "type"), "tool-result")) {
          call_id = text_of(&part, "toolCallId");
          break;
        }
      }
    }
    std::string text;
    bool part_error = false;
    if (content != nullptr) {
      for (const auto& part : *content) {
        if (is_true(field(part, "isError"))) part_error = true;
        if (str_equals(field(part, "type"), "tool-result") && str_equals(field(part, "toolCallId"), call_id)) {
          text += dsh_content_text(field(part, "content"));
        }
      }
    }
    if (auto asked = asked_questions_.find(call_id); asked != asked_questions_.end()) {
      out_.push_back(answers_row(text, asked->second));
      return;
    }
    auto index = tool_call_index_.find(call_id);
    if (index == tool_call_index_.end()) return;
    auto& call = std::get<hist::ToolCall>(out_[index->second]);
    call.result = strip_dsh_read_wrapper(text);
    const Json* error = field(data, "error");
    call.is_error = part_error || (error != nullptr && !error->is_null()) || is_true(field(message, "isError"));
  }

  // The calls of the turn that just ended; those without a result were cut when `cut`.
  void end_open_calls(bool cut) {
    if (cut) {
      for (size_t index : turn_calls_)
        session::read_cut_call_as_interrupted(std::get<hist::ToolCall>(out_[index]));
    }
    turn_calls_.clear();
  }

  // The row of a question's answers: a line each, and the answers apart, which the window
  // joins in its language as the card listed them. A result that is no list of answers
  // stands as it is.
  static hist::ToolAsk answers_row(const std::string& result,
                                   const std::vector<AskedQuestion>& asked) {
    Json parsed = tw::json::parse_limited<Json>(result, false);
    const Json* answers = array_ptr(field(parsed, "answers"));
    if (answers == nullptr) return hist::ToolAsk{result};
    hist::ToolAsk row;
    std::string& out = row.text;
    bool first_line = true;
    for (const auto& answer : *answers) {
      std::string id = text_of(&answer, "id");
      std::string label = id;
      for (const auto& q : asked) {
        if (q.id == id) {
          label = q.text;
          break;
        }
      }
      std::vector<std::string> parts;
      if (const Json* selected = array_ptr(field(answer, "selected"))) {
        for (const auto& s : *selected) {
          if (s.is_string()) parts.push_back(s.get<std::string>());
        }
      }
      if (auto custom = opt_text(&answer, "custom"); custom && !custom->empty()) parts.push_back(*custom);
      if (!first_line) out += '\n';
      first_line = false;
      out += label;
      out += " → ";
      for (size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out += "、";
        out += parts[i];
      }
      row.answers.push_back({std::move(label), std::move(parts)});
    }
    return row;
  }

  std::vector<HistoryEntry> out_;
  std::map<std::string, size_t> tool_call_index_;
  std::vector<size_t> turn_calls_;
  std::map<std::string, std::vector<AskedQuestion>> asked_questions_;
};

}  // namespace

std::vector<HistoryEntry> dsh_history_events(const Json& elements, bool last_turn_may_run) {
  HistoryBuilder builder;
  if (!elements.is_array()) return {};
  try {
    for (const auto& element : elements) builder.add(element);
  } catch (const std::exception&) {
    // Every access is checked; this keeps the promise that a history never fails.
  }
  return builder.take(last_turn_may_run);
}

std::vector<HistoryEntry> rewrite_dsh_child_history(std::vector<HistoryEntry> child,
                                                    const std::string& parent_tool_use_id) {
  std::vector<HistoryEntry> out;
  bool prompt_seen = false;
  for (auto& entry : child) {
    if (auto* user = std::get_if<hist::User>(&entry)) {
      // The first user message is the prompt the parent's tool call already shows.
      if (prompt_seen) out.push_back(hist::SubAgentPromptInjected{std::move(user->text), parent_tool_use_id});
      prompt_seen = true;
    } else if (auto* a = std::get_if<hist::Assistant>(&entry)) {
      a->parent_tool_use_id = parent_tool_use_id;
      out.push_back(std::move(*a));
    } else if (auto* call = std::get_if<hist::ToolCall>(&entry)) {
      call->parent_tool_use_id = parent_tool_use_id;
      out.push_back(std::move(*call));
    } else if (auto* t = std::get_if<hist::Thinking>(&entry)) {
      t->parent_tool_use_id = parent_tool_use_id;
      out.push_back(std::move(*t));
    } else if (std::holds_alternative<hist::ToolAsk>(entry) ||
               std::holds_alternative<hist::SubAgentPromptInjected>(entry)) {
      out.push_back(std::move(entry));
    }
    // system_note and context_injection entries are the sub-agent's own plumbing.
  }
  return out;
}

std::vector<std::string> dsh_subagent_call_ids(const std::vector<HistoryEntry>& entries) {
  std::vector<std::string> ids;
  for (const auto& entry : entries) {
    const auto* call = std::get_if<hist::ToolCall>(&entry);
    if (call != nullptr && (call->name == "subagent" || call->name == "subagent_fork")) ids.push_back(call->tool_use_id);
  }
  return ids;
}

}  // namespace tw::dsh
