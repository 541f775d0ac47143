// Pi's session files as the system reads them (history) and writes them (fork). Pi owns
// the format; the system only follows parent links and copies entries.
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <unordered_map>

#include <simdjson.h>
#include <nlohmann/json.hpp>

#include "base/config_files/config_files.h"
#include "base/json/limited.h"
#include "drivers/pi/pi.h"
#include "session/files.h"

namespace tw::pi {

namespace fs = std::filesystem;
namespace hist = session::hist;

namespace {

const Json* member(const Json& v, const char* key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

std::optional<std::string> text_of(const Json& v, const char* key) {
  const Json* m = member(v, key);
  if (m && m->is_string()) return m->get<std::string>();
  return std::nullopt;
}

bool is_header(const Json& v) { return text_of(v, "type") == "session"; }

// Calls `line` for each line of `text` without its line feed and trailing CRs.
template <class F>
void for_each_line(std::string_view text, F&& line) {
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view l = text.substr(start, end - start);
    while (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    line(l);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
}

std::optional<Json> parse_line(std::string_view l) {
  if (l.empty()) return std::nullopt;
  Json v = tw::json::parse_limited<Json>(l, false);
  if (v.is_discarded()) return std::nullopt;
  return v;
}

std::string read_session_text(const fs::path& path) {
  std::ifstream f(path, std::ios::binary);
  std::string out;
  if (f) {
    std::error_code ec;
    auto size = fs::file_size(path, ec);
    if (!ec) out.reserve(size);
    out.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }
  if (!f && !f.eof()) {
    throw AppError::io("读取 Pi 会话 " + path.string() + " 失败: " + std::error_code(errno, std::generic_category()).message());
  }
  return out;
}

// Each question of the bridge's question tool as its row of a reloaded chat: the question's
// text, then what the user chose, as the Claude Code reader writes its questions' rows.
struct AskedQuestion {
  std::string id, text;
};
struct AskedCall {
  size_t at;  // the row's place in the history
  std::vector<AskedQuestion> questions;
};

constexpr std::string_view kUnanswered = " → (未答)";
constexpr std::string_view kDiscuss = " → 讨论";

std::vector<AskedQuestion> asked_questions(const Json* args) {
  std::vector<AskedQuestion> out;
  const Json* qs = args ? member(*args, "questions") : nullptr;
  if (!qs || !qs->is_array()) return out;
  for (const Json& q : *qs)
    out.push_back({text_of(q, "id").value_or(""), text_of(q, "question").value_or("")});
  return out;
}

std::string ask_row(const std::vector<AskedQuestion>& qs,
                    const std::function<std::string(const AskedQuestion&)>& end) {
  std::string out = "AskUserQuestion";
  for (const auto& q : qs) out += "\n" + q.text + end(q);
  return out;
}

// The labels (or own words) chosen for each question, by its id: the bridge's answer, kept
// in the result's details and as the text the model read.
std::map<std::string, std::string> chosen_answers(const Json& details) {
  std::map<std::string, std::string> out;
  const Json* answers = member(details, "answers");
  if (!answers || !answers->is_array()) return out;
  for (const Json& a : *answers) {
    auto id = text_of(a, "questionId");
    const Json* picked = member(a, "selectedOptions");
    if (!id || !picked || !picked->is_array()) continue;
    std::string joined;
    for (const Json& o : *picked) {
      auto label = text_of(o, "label");
      if (!label) label = text_of(o, "customText");
      if (!label) continue;
      if (!joined.empty()) joined += ", ";
      joined += *label;
    }
    out[*id] = std::move(joined);
  }
  return out;
}

// What became of a question, from its tool's result: a failure (the question cancelled, or
// no answer the bridge could read) left it unanswered.
std::string settled_ask_row(const std::vector<AskedQuestion>& qs, const Json& result,
                            bool is_error) {
  if (is_error) return ask_row(qs, [](const AskedQuestion&) { return std::string(kUnanswered); });
  const Json* d = member(result, "details");
  Json details = d && d->is_object() ? *d : Json::object();
  if (!d || !d->is_object()) {
    Json said = tw::json::parse_limited<Json>(pi_content_text(member(result, "content")), false);
    if (said.is_object()) details = std::move(said);
  }
  const Json* discuss = member(details, "discuss");
  if (discuss && discuss->is_boolean() && discuss->get<bool>())
    return ask_row(qs, [](const AskedQuestion&) { return std::string(kDiscuss); });
  auto chosen = chosen_answers(details);
  return ask_row(qs, [&](const AskedQuestion& q) {
    auto it = chosen.find(q.id);
    return " → " + (it == chosen.end() ? std::string() : it->second);
  });
}

// The message conversion, adding to `out` so that a tool result finds a call made by an
// earlier entry.
struct MessageReader {
  std::vector<session::HistoryEntry>& out;
  std::unordered_map<std::string, AskedCall> asked;

  void add(const Json& m);
  void add_assistant(const Json& content);
  void add_result(const Json& m);
};

bool is_error_result(const Json& m) {
  const Json* err = member(m, "isError") ? member(m, "isError") : member(m, "is_error");
  return err && err->is_boolean() && err->get<bool>();
}

void MessageReader::add(const Json& m) {
  auto role = text_of(m, "role");
  if (!role) return;
  if (*role == "user") {
    std::string t = pi_content_text(member(m, "content"));
    if (!t.empty()) out.push_back(hist::User{t, {}, std::nullopt, std::nullopt});
  } else if (*role == "assistant") {
    const Json* content = member(m, "content");
    if (content && content->is_array()) add_assistant(*content);
  } else if (*role == "toolResult" || *role == "tool_result") {
    add_result(m);
  }
}

void MessageReader::add_assistant(const Json& content) {
  for (const Json& b : content) {
    auto type = text_of(b, "type");
    if (!type) continue;
    if (*type == "text") {
      out.push_back(hist::Assistant{text_of(b, "text").value_or(""), std::nullopt});
    } else if (*type == "thinking") {
      out.push_back(hist::Thinking{text_of(b, "thinking").value_or(""), std::nullopt, std::nullopt,
                                   std::nullopt});
    } else if (*type == "toolCall" || *type == "tool_call") {
      std::string name = text_of(b, "name").value_or("");
      std::string id =
          member(b, "id") ? text_of(b, "id").value_or("") : text_of(b, "toolCallId").value_or("");
      const Json* args = member(b, "arguments");
      if (!args) args = member(b, "input");
      // The question tool is shown as its own card, never as a call; until its result
      // comes it reads as unanswered, as a question still waiting does.
      if (name == "ask_user_question" || name == "tarnwhel_ask_user_question") {
        AskedCall call{out.size(), asked_questions(args)};
        out.push_back(hist::ToolAsk{ask_row(
            call.questions, [](const AskedQuestion&) { return std::string(kUnanswered); })});
        if (!id.empty()) asked[id] = std::move(call);
        continue;
      }
      hist::ToolCall call;
      call.tool_use_id = id;
      call.name = name;
      call.input = session::RawJson::from(args ? *args : Json::object());
      out.push_back(std::move(call));
    }
  }
}

void MessageReader::add_result(const Json& m) {
  std::string id = member(m, "toolCallId") ? text_of(m, "toolCallId").value_or("")
                                           : text_of(m, "tool_call_id").value_or("");
  if (auto q = asked.find(id); q != asked.end()) {
    std::get<hist::ToolAsk>(out[q->second.at]).text =
        settled_ask_row(q->second.questions, m, is_error_result(m));
    asked.erase(q);
    return;
  }
  for (auto it = out.rbegin(); it != out.rend(); ++it) {
    auto* call = std::get_if<hist::ToolCall>(&*it);
    if (!call || call->tool_use_id != id) continue;
    call->result = pi_content_text(member(m, "content"));
    call->is_error = is_error_result(m);
    break;
  }
}

void drop_empty_texts(std::vector<session::HistoryEntry>& out) {
  std::erase_if(out, [](const session::HistoryEntry& e) {
    if (auto* a = std::get_if<hist::Assistant>(&e)) return a->text.empty();
    if (auto* t = std::get_if<hist::Thinking>(&e)) return t->text.empty();
    return false;
  });
}

}  // namespace

std::vector<Json> parse_pi_session_lines(std::string_view text) {
  std::vector<Json> out;
  for_each_line(text, [&](std::string_view l) {
    if (auto v = parse_line(l)) out.push_back(std::move(*v));
  });
  return out;
}

std::map<std::string, size_t> collect_entry_ids(const std::vector<Json>& entries) {
  std::map<std::string, size_t> ids;
  for (size_t i = 0; i < entries.size(); ++i)
    if (auto id = text_of(entries[i], "id")) ids[*id] = i;
  return ids;
}

bool is_pi_user_message_entry(const Json& entry) {
  if (text_of(entry, "type") != "message") return false;
  const Json* m = member(entry, "message");
  return m && text_of(*m, "role") == "user";
}

std::vector<size_t> pi_branch_walk(const std::vector<Json>& entries, const std::map<std::string, size_t>& ids,
                                   size_t last) {
  std::vector<size_t> branch;
  std::set<size_t> seen;
  size_t at = last;
  for (;;) {
    branch.push_back(at);
    seen.insert(at);
    auto parent = text_of(entries[at], "parentId");
    if (!parent || parent == text_of(entries[at], "id")) break;
    auto it = ids.find(*parent);
    if (it == ids.end() || seen.count(it->second)) break;
    at = it->second;
  }
  std::reverse(branch.begin(), branch.end());
  return branch;
}

std::vector<session::HistoryEntry> pi_messages_to_history(const std::vector<Json>& messages) {
  std::vector<session::HistoryEntry> out;
  MessageReader reader{out, {}};
  for (auto& m : messages) reader.add(m);
  drop_empty_texts(out);
  return out;
}

std::vector<session::HistoryEntry> load_pi_session_history(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return {};
  const std::string text = read_session_text(path);

  // Only the links of every line are kept (read with simdjson, which builds no tree of
  // owned values); the lines of the branch are parsed again for their messages.
  struct Link {
    std::string_view line;
    std::optional<std::string> id, parent;
  };
  std::vector<Link> links;
  simdjson::dom::parser parser;
  auto str = [](simdjson::dom::object& o, const char* key) -> std::optional<std::string> {
    std::string_view v;
    if (o[key].get_string().get(v) == simdjson::SUCCESS) return std::string(v);
    return std::nullopt;
  };
  for_each_line(text, [&](std::string_view l) {
    if (l.empty()) return;
    simdjson::dom::element e;
    if (parser.parse(l.data(), l.size(), true).get(e) != simdjson::SUCCESS) {
      // simdjson refuses a few values the JSON reader takes (integers beyond 64 bits):
      // the reader decides, as it does for every other file.
      auto v = parse_line(l);
      if (!v || is_header(*v)) return;
      links.push_back({l, text_of(*v, "id"), text_of(*v, "parentId")});
      return;
    }
    simdjson::dom::object o;
    if (e.get_object().get(o) != simdjson::SUCCESS) {
      links.push_back({l, std::nullopt, std::nullopt});
      return;
    }
    if (str(o, "type") == "session") return;
    links.push_back({l, str(o, "id"), str(o, "parentId")});
  });
  if (links.empty()) return {};

  // The branch from the last entry up through its parents, stopping at the first repeat.
  std::unordered_map<std::string_view, size_t> ids;
  ids.reserve(links.size());
  for (size_t i = 0; i < links.size(); ++i)
    if (links[i].id) ids[*links[i].id] = i;
  std::vector<size_t> branch;
  std::vector<bool> seen(links.size(), false);
  for (size_t at = links.size() - 1;;) {
    branch.push_back(at);
    seen[at] = true;
    const auto& parent = links[at].parent;
    if (!parent || parent == links[at].id) break;
    auto it = ids.find(*parent);
    if (it == ids.end() || seen[it->second]) break;
    at = it->second;
  }
  std::reverse(branch.begin(), branch.end());

  std::vector<session::HistoryEntry> out;
  MessageReader reader{out, {}};
  for (size_t at : branch) {
    // The two readers may disagree at the edges (numbers beyond 64 bits): such a line is
    // skipped like any other that does not parse.
    auto parsed = parse_line(links[at].line);
    if (!parsed) continue;
    const Json& entry = *parsed;
    auto type = text_of(entry, "type");
    if (type == "message") {
      if (const Json* m = member(entry, "message")) reader.add(*m);
    } else if (type == "custom_message") {
      const Json* display = member(entry, "display");
      if (display && display->is_boolean() && display->get<bool>()) {
        std::string t = pi_content_text(member(entry, "content"));
        if (!t.empty()) out.push_back(hist::SystemNote{t});
      }
    } else if (type == "compaction") {
      out.push_back(hist::SystemNote{"对话已压缩"});
    }
  }
  drop_empty_texts(out);
  return out;
}

fs::path fork_pi_session_file_at(const fs::path& source, uint32_t ordinal, int64_t unix_nanos) {
  const std::vector<Json> entries = parse_pi_session_lines(read_session_text(source));
  const Json* header = nullptr;
  for (auto& e : entries)
    if (is_header(e)) {
      header = &e;
      break;
    }
  std::string session_id = header ? text_of(*header, "id").value_or("session") : "session";

  std::vector<size_t> users;
  for (size_t i = 0; i < entries.size(); ++i)
    if (is_pi_user_message_entry(entries[i])) users.push_back(i);
  if (ordinal >= users.size()) {
    throw AppError::invalid("Pi 会话用户消息序号 " + std::to_string(ordinal) + " 越界（共 " +
                            std::to_string(users.size()) + " 条）");
  }

  auto ids = collect_entry_ids(entries);
  std::vector<size_t> kept;
  std::set<size_t> seen;
  std::string id = text_of(entries[users[ordinal]], "id").value_or("");
  for (;;) {
    auto it = ids.find(id);
    if (it == ids.end() || seen.count(it->second)) break;
    kept.push_back(it->second);
    seen.insert(it->second);
    auto parent = text_of(entries[it->second], "parentId");
    if (!parent || parent->empty() || *parent == id) break;
    id = *parent;
  }
  std::reverse(kept.begin(), kept.end());

  const std::string new_id = session_id + "-fork-" + std::to_string(std::max<int64_t>(unix_nanos, 0));
  // The id becomes part of a file name: a header id that could leave the folder is refused.
  session::check_file_name_id(new_id, "Pi session id");
  Json new_header = header ? *header : Json{{"type", "session"}};
  new_header["id"] = new_id;

  std::string out;
  try {
    out = new_header.dump();
  } catch (const std::exception& e) {
    throw AppError::internal(std::string("序列化 Pi 会话头失败: ") + e.what());
  }
  for (size_t at : kept) {
    out += '\n';
    try {
      out += entries[at].dump();
    } catch (const std::exception& e) {
      throw AppError::internal(std::string("序列化 Pi 会话条目失败: ") + e.what());
    }
  }

  std::string stem = source.stem().string();
  if (stem.empty()) stem = "session";
  const fs::path target = source.parent_path() / (stem + "-" + new_id + ".jsonl");
  try {
    // Written whole to a sibling and renamed: a failed write leaves no half file.
    config_files::replace_file(target, out);
  } catch (const std::exception& e) {
    throw AppError::io("写入 Pi 分叉会话 " + target.string() + " 失败: " + e.what());
  }
  return target;
}

fs::path fork_pi_session_file(const fs::path& source, uint32_t ordinal) {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  return fork_pi_session_file_at(source, ordinal, std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
}

}  // namespace tw::pi
