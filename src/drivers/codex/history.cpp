// Codex rollout files → history entries and last usage. Records are grouped into turns
// first (a rollback removes whole turns), then each surviving turn is turned into
// entries. Lines stay text until a pass needs them, so only the records that make an
// entry are ever parsed twice. At the end, the driver calls that read them.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <memory>
#include <set>
#include <unordered_map>

#include "base/core/core.h"
#include "base/json/limited.h"
#include "base/text/text.h"
#include "dispatch/app.h"
#include "dispatch/state.h"
#include "drivers/codex/cli.h"
#include "drivers/codex/codex.h"
#include "drivers/codex/history.h"
#include "drivers/launch/cli_path.h"
#include "session/fs_util.h"
#include "session/line_json.h"
#include "store/tasks.h"

namespace tw::session {

using namespace detail;

namespace {

std::mutex g_slots_mu;
std::optional<fs::path> g_relay_sessions;
CodexShellHooks g_shell_hooks;

CodexShellHooks shell_hooks() {
  std::lock_guard lock(g_slots_mu);
  return g_shell_hooks;
}

// What the first pass keeps of a record: enough to cut turns and find a turn's end.
enum class Kind : uint8_t {
  kOther,
  kTaskStarted,     // event_msg
  kRolledBack,      // event_msg
  kTurnEnd,         // turn_aborted / task_complete, any type
  kUserMessage,     // event_msg
  kReasoning,       // event_msg
  kAgentMessage,    // event_msg
  kTokenCount,      // event_msg
  kMcpCallEnded,    // event_msg item_completed of an McpToolCall
  kFunctionCall,    // response_item
  kCustomToolCall,  // response_item
  kCallOutput,      // response_item function_call_output / custom_tool_call_output
  kItemUser,        // response_item message, role user
  kItemAssistant,   // response_item message, role assistant
  kItemReasoning,   // response_item reasoning
};

Kind classify(El rec) {
  auto type = str_field(rec, "type");
  auto payload = field(rec, "payload");
  auto ptype = payload ? str_field(*payload, "type") : std::nullopt;
  if (!ptype) return Kind::kOther;
  if (*ptype == "turn_aborted" || *ptype == "task_complete") return Kind::kTurnEnd;
  if (!type) return Kind::kOther;
  if (*type == "event_msg") {
    if (*ptype == "task_started") return Kind::kTaskStarted;
    if (*ptype == "thread_rolled_back") return Kind::kRolledBack;
    if (*ptype == "user_message") return Kind::kUserMessage;
    if (*ptype == "agent_reasoning") return Kind::kReasoning;
    if (*ptype == "agent_message") return Kind::kAgentMessage;
    if (*ptype == "token_count") return Kind::kTokenCount;
    if (*ptype == "item_completed") {
      auto item = field(*payload, "item");
      auto itype = item ? str_field(*item, "type") : std::nullopt;
      if (itype && *itype == "McpToolCall") return Kind::kMcpCallEnded;
    }
  } else if (*type == "response_item") {
    if (*ptype == "function_call") return Kind::kFunctionCall;
    if (*ptype == "custom_tool_call") return Kind::kCustomToolCall;
    if (*ptype == "function_call_output" || *ptype == "custom_tool_call_output") return Kind::kCallOutput;
    if (*ptype == "reasoning") return Kind::kItemReasoning;
    if (*ptype == "message") {
      auto role = str_field(*payload, "role");
      if (role && *role == "user") return Kind::kItemUser;
      if (role && *role == "assistant") return Kind::kItemAssistant;
    }
  }
  return Kind::kOther;
}

struct Rec {
  size_t line;
  Kind kind;
};

struct Turn {
  std::optional<int64_t> start;
  std::vector<Rec> recs;
};

std::optional<int64_t> timestamp_of(El rec) {
  auto ts = str_field(rec, "timestamp");
  if (!ts) return std::nullopt;
  return parse_timestamp_ms(*ts);
}

std::string str_or_empty(El obj, std::string_view key) {
  auto v = str_field(obj, key);
  return v ? std::string(*v) : std::string();
}

struct CallOutput {
  std::string text;
  std::vector<std::string> list;
};

// What the live card of an MCP call showed: the server and the tool by their own names
// (the model's call names the tool as sanitised for the model), how it ended, and its result
// as the app-server told it (the model's output of the call wraps it in words of Codex's).
struct McpCall {
  std::string name;
  std::string arguments;
  bool failed = false;
  std::string result;
};

CallOutput read_output(El payload) {
  CallOutput out;
  auto v = field(payload, "output");
  if (!v) return out;
  if (is_string(*v)) {
    out.text = v->get_string().value_unsafe();
    out.list.push_back(out.text);
  } else if (is_array(*v)) {
    for (El block : array_of(*v)) {
      if (auto t = str_field(block, "text")) out.list.emplace_back(*t);
    }
    for (size_t i = 0; i < out.list.size(); ++i) {
      if (i) out.text += '\n';
      out.text += out.list[i];
    }
  }
  return out;
}

// One `data:<mime>;base64,<data>` URL as an image segment.
std::optional<seg::Image> data_url_image(std::string_view url) {
  if (url.size() <= 4 || !url.starts_with("data:")) return std::nullopt;
  std::string_view rest = url.substr(5);
  size_t sep = rest.find(";base64,");
  if (sep == std::string_view::npos) return std::nullopt;
  return seg::Image{std::string(rest.substr(0, sep)), std::string(rest.substr(sep + 8))};
}

void annotate_shell(const CodexShellHooks& hooks, std::string_view command, Json& input) {
  if (hooks.annotate_read_command) hooks.annotate_read_command(command, input);
  if (hooks.annotate_script_runner) hooks.annotate_script_runner(command, input);
}

std::string normalize_output(const CodexShellHooks& hooks, std::string_view command, std::string output) {
  if (hooks.normalize_read_output) return hooks.normalize_read_output(command, std::move(output));
  return output;
}

bool contains(std::string_view s, std::string_view what) { return s.find(what) != std::string_view::npos; }

// Codex's shell tool is `exec_command {"cmd", "workdir"}` in its rollout; the live card is
// a "shell" of the command and its folder, and reads the same after a reload.
Json exec_command_input(const Json& args) {
  if (!args.is_object()) return args;
  Json input = Json::object();
  if (auto cmd = args.find("cmd"); cmd != args.end() && cmd->is_string()) input["command"] = *cmd;
  if (auto dir = args.find("workdir"); dir != args.end() && dir->is_string()) input["cwd"] = *dir;
  return input;
}

// The answer to an exec_command opens with a header of Codex's own ("Chunk ID", "Wall time",
// "Process exited with code N", "Original token count") and an "Output:" line; the live card
// shows the command's output alone and fails on a code other than 0. Text without the header
// is kept as it is.
struct ExecAnswer {
  std::string output;
  bool failed = false;
};
std::optional<ExecAnswer> split_exec_answer(std::string_view text) {
  constexpr std::string_view kExited = "Process exited with code ";
  ExecAnswer answer;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) return std::nullopt;
    std::string_view line = text.substr(start, nl - start);
    start = nl + 1;
    if (line == "Output:") {
      answer.output = std::string(text.substr(start));
      return answer;
    }
    if (line.starts_with(kExited))
      answer.failed = helpers::trim_ascii(line.substr(kExited.size())) != "0";
  }
  return std::nullopt;
}

// Codex puts its own context into the conversation as user messages (the environment, the
// AGENTS.md text, a shell command the user ran, ...). Newer versions tag every content part
// with where it came from; older ones are known by the tag their text opens with.
bool is_injected_user_item(El payload, std::string_view first_text) {
  if (auto meta = field(payload, "internal_chat_message_metadata_passthrough")) {
    if (auto parts = field(*meta, "content_item_metadata"); parts && is_array(*parts)) {
      bool tagged = false;
      for (El part : array_of(*parts)) {
        auto prov = field(part, "provenance");
        auto kind = prov ? str_field(*prov, "type") : std::nullopt;
        if (!kind) continue;
        if (*kind == "user") return false;
        tagged = true;
      }
      if (tagged) return true;
    }
  }
  std::string_view t = first_text;
  while (!t.empty() && (t.front() == ' ' || t.front() == '\n' || t.front() == '\t' || t.front() == '\r')) t.remove_prefix(1);
  static constexpr std::string_view kOpeners[] = {
      "<environment_context>",  "<user_instructions>", "# AGENTS.md instructions for ", "<user_shell_command>",
      "<turn_aborted>",         "<subagent_notification>", "<skill>",
  };
  for (std::string_view o : kOpeners) {
    if (t.starts_with(o)) return true;
  }
  return false;
}

bool ended(const Turn& turn) {
  return std::any_of(turn.recs.begin(), turn.recs.end(),
                     [](const Rec& r) { return r.kind == Kind::kTurnEnd; });
}

class TurnWriter {
 public:
  TurnWriter(const CodexRolloutLines& lines, const CodexShellHooks& hooks, std::vector<HistoryEntry>& out)
      : lines_(lines), hooks_(hooks), out_(out) {}

  // `unended_cut`: a turn with no end of its own was cut short by a stop; one that left a
  // call without its answer reads as interrupted, as the stop ended that call's card live.
  void write(const Turn& turn, bool unended_cut) {
    std::optional<int64_t> end = turn_end(turn);
    collect_outputs(turn);
    interrupted_ =
        ended_interrupted(turn) || (unended_cut && !ended(turn) && leaves_call_open(turn));
    // Older Codex versions write each message twice, as an event for the window and as the
    // model's own item; newer ones write the item only. A turn's events win where it has
    // them, so each message shows once either way.
    bool user_events = false, agent_events = false, reasoning_events = false;
    for (const Rec& r : turn.recs) {
      user_events |= r.kind == Kind::kUserMessage;
      agent_events |= r.kind == Kind::kAgentMessage;
      reasoning_events |= r.kind == Kind::kReasoning;
    }
    for (size_t i = 0; i < turn.recs.size(); ++i) {
      const Rec& r = turn.recs[i];
      switch (r.kind) {
        case Kind::kUserMessage:
        case Kind::kReasoning:
        case Kind::kAgentMessage:
        case Kind::kFunctionCall:
        case Kind::kCustomToolCall:
          break;
        case Kind::kItemUser:
          if (user_events) continue;
          break;
        case Kind::kItemAssistant:
          if (agent_events) continue;
          break;
        case Kind::kItemReasoning:
          if (reasoning_events) continue;
          break;
        default:
          continue;
      }
      auto rec = parser_.parse(lines_[r.line]);
      if (!rec) continue;
      El payload = *field(*rec, "payload");
      switch (r.kind) {
        case Kind::kUserMessage: user_message(payload, turn.start, end); break;
        case Kind::kReasoning: {
          auto text = str_field(payload, "text");
          if (!text || text->empty()) break;
          hist::Thinking e{std::string(*text), std::nullopt, timestamp_of(*rec), std::nullopt};
          if (i + 1 < turn.recs.size()) e.ended_at_ms = timestamp_at(turn.recs[i + 1].line);
          out_.push_back(std::move(e));
          break;
        }
        case Kind::kAgentMessage: {
          auto text = str_field(payload, "message");
          if (text && !text->empty()) out_.push_back(hist::Assistant{std::string(*text), std::nullopt});
          break;
        }
        case Kind::kFunctionCall: function_call(payload); break;
        case Kind::kCustomToolCall: custom_tool_call(payload); break;
        case Kind::kItemUser: user_item(payload, turn.start, end); break;
        case Kind::kItemAssistant: assistant_item(payload); break;
        case Kind::kItemReasoning: {
          // One entry per summary part, as the reasoning events of older versions had it.
          auto summary = field(payload, "summary");
          if (!summary || !is_array(*summary)) break;
          std::optional<int64_t> started = timestamp_of(*rec);
          std::optional<int64_t> ended;
          if (i + 1 < turn.recs.size()) ended = timestamp_at(turn.recs[i + 1].line);
          for (El part : array_of(*summary)) {
            auto text = str_field(part, "text");
            if (!text || text->empty()) continue;
            out_.push_back(hist::Thinking{std::string(*text), std::nullopt, started, ended});
          }
          break;
        }
        default: break;
      }
    }
    if (interrupted_) out_.push_back(hist::SystemNote{std::string(codex::kCodexInterruptedText)});
  }

 private:
  // The user interrupted the turn (Codex's own record of its end says so).
  bool ended_interrupted(const Turn& turn) {
    for (size_t i = turn.recs.size(); i-- > 0;) {
      if (turn.recs[i].kind != Kind::kTurnEnd) continue;
      auto rec = aux_.parse(lines_[turn.recs[i].line]);
      auto payload = rec ? field(*rec, "payload") : std::nullopt;
      return payload && str_or_empty(*payload, "type") == "turn_aborted" &&
             str_or_empty(*payload, "reason") == "interrupted";
    }
    return false;
  }

  // A call the interrupt cut short: it has no output, or a command's output tells of a
  // process still running (it was ended after the turn). It reads as the card read live.
  // Answers whether it did.
  bool mark_cut_short(std::optional<std::string>& result, bool& is_error, bool command) {
    if (!interrupted_) return false;
    if (result && (!command || contains(*result, "Exit code:") ||
                   contains(*result, "Process exited with code")))
      return false;
    result = std::string(codex::kCodexInterruptedText);
    is_error = true;
    return true;
  }

  bool leaves_call_open(const Turn& turn) {
    for (const Rec& r : turn.recs) {
      if (r.kind != Kind::kFunctionCall && r.kind != Kind::kCustomToolCall) continue;
      auto rec = aux_.parse(lines_[r.line]);
      if (!rec) continue;
      const std::string id = str_or_empty(*field(*rec, "payload"), "call_id");
      if (!output_of(id)) return true;
    }
    return false;
  }

  std::optional<int64_t> timestamp_at(size_t line) {
    auto rec = aux_.parse(lines_[line]);
    return rec ? timestamp_of(*rec) : std::nullopt;
  }

  std::optional<int64_t> turn_end(const Turn& turn) {
    if (turn.recs.empty()) return std::nullopt;
    for (size_t i = turn.recs.size(); i-- > 0;) {
      if (turn.recs[i].kind == Kind::kTurnEnd) return timestamp_at(turn.recs[i].line);
    }
    return timestamp_at(turn.recs.back().line);
  }

  void collect_outputs(const Turn& turn) {
    outputs_.clear();
    for (const Rec& r : turn.recs) {
      if (r.kind != Kind::kCallOutput) continue;
      auto rec = aux_.parse(lines_[r.line]);
      if (!rec) continue;
      El payload = *field(*rec, "payload");
      auto id = str_field(payload, "call_id");
      if (!id || id->empty()) continue;
      outputs_[std::string(*id)] = read_output(payload);
    }
    collect_mcp_calls(turn);
  }

  void collect_mcp_calls(const Turn& turn) {
    mcp_calls_.clear();
    for (const Rec& r : turn.recs) {
      if (r.kind != Kind::kMcpCallEnded) continue;
      auto rec = aux_.parse(lines_[r.line]);
      if (!rec) continue;
      El item = *field(*field(*rec, "payload"), "item");
      const std::string id = str_or_empty(item, "id");
      if (id.empty()) continue;
      McpCall call{
          str_or_empty(item, "server") + "." + str_or_empty(item, "tool"), "null", false, {}};
      if (auto args = field(item, "arguments")) call.arguments = minify(*args);
      auto error = field(item, "error");
      call.failed = (error && error->type() != simdjson::dom::element_type::NULL_VALUE) ||
                    str_or_empty(item, "status") == "failed";
      call.result = told_result(item);
      mcp_calls_[id] = std::move(call);
    }
  }

  // The call's result as the app-server told it live, from the item the rollout keeps.
  static std::string told_result(El item) {
    Json told = tw::json::parse_limited<Json>(minify(item), false);
    if (auto it = told.find("result"); it != told.end() && it->is_object())
      *it = codex::codex_mcp_result_as_told(*it);
    return codex::codex_mcp_result_text(told);
  }

  const CallOutput* output_of(const std::string& call_id) const {
    auto it = outputs_.find(call_id);
    return it == outputs_.end() ? nullptr : &it->second;
  }

  void user_message(El payload, std::optional<int64_t> start, std::optional<int64_t> end) {
    hist::User e;
    e.text = str_or_empty(payload, "message");
    if (!e.text.empty()) e.segments.push_back(seg::Text{e.text});
    if (auto images = field(payload, "images"); images && is_array(*images)) {
      for (El img : array_of(*images)) {
        std::optional<std::string_view> url;
        if (is_string(img)) url = img.get_string().value_unsafe();
        else url = str_field(img, "url");
        if (!url) continue;
        if (auto seg = data_url_image(*url)) e.segments.push_back(std::move(*seg));
      }
    }
    if (e.segments.empty()) e.segments.push_back(seg::Text{""});
    e.started_at_ms = start;
    e.ended_at_ms = end;
    out_.push_back(std::move(e));
  }

  // A user message as the model saw it: its text parts and its data-URL images.
  void user_item(El payload, std::optional<int64_t> start, std::optional<int64_t> end) {
    auto content = field(payload, "content");
    if (!content || !is_array(*content)) return;
    hist::User e;
    std::vector<seg::Image> images;
    bool first = true;
    for (El part : array_of(*content)) {
      auto type = str_field(part, "type");
      if (!type) continue;
      if (*type == "input_text") {
        auto text = str_field(part, "text");
        if (!text) continue;
        if (first && is_injected_user_item(payload, *text)) return;
        if (!first) e.text += '\n';
        e.text += *text;
        first = false;
      } else if (*type == "input_image") {
        if (auto url = str_field(part, "image_url")) {
          if (auto img = data_url_image(*url)) images.push_back(std::move(*img));
        }
      }
    }
    if (first && images.empty()) {
      // No text at all: still injected when its parts say so.
      if (is_injected_user_item(payload, {})) return;
    }
    if (!e.text.empty()) e.segments.push_back(seg::Text{e.text});
    for (auto& img : images) e.segments.push_back(std::move(img));
    if (e.segments.empty()) e.segments.push_back(seg::Text{""});
    e.started_at_ms = start;
    e.ended_at_ms = end;
    out_.push_back(std::move(e));
  }

  void assistant_item(El payload) {
    auto content = field(payload, "content");
    if (!content || !is_array(*content)) return;
    std::string text;
    for (El part : array_of(*content)) {
      auto type = str_field(part, "type");
      auto t = str_field(part, "text");
      if (type && *type == "output_text" && t) text += *t;
    }
    if (!text.empty()) out_.push_back(hist::Assistant{std::move(text), std::nullopt});
  }

  void function_call(El payload) {
    std::string call_id = str_or_empty(payload, "call_id");
    std::string name = str_or_empty(payload, "name");
    if (name == "shell_command") name = "shell";
    if (name == "wait") return;
    std::string args = str_or_empty(payload, "arguments");
    if (auto mcp = mcp_calls_.find(call_id); mcp != mcp_calls_.end())
      return mcp_call(call_id, mcp->second);
    // An MCP call that never ended has only the model's names: the server from its
    // namespace, the tool as sanitised for the model.
    if (std::string ns = str_or_empty(payload, "namespace"); ns.starts_with("mcp__"))
      name = ns.substr(5) + "." + name;
    Json input = tw::json::parse_limited<Json>(args, false);
    if (input.is_discarded()) input = args;
    const bool exec = name == "exec_command";
    if (exec) {
      name = "shell";
      input = exec_command_input(input);
    }
    std::optional<std::string> result;
    if (const CallOutput* o = output_of(call_id)) result = o->text;
    bool is_error = result && has_nonzero_exit_code(*result);
    const bool cut = mark_cut_short(result, is_error, name == "shell");
    if (exec && result && !cut) {
      if (auto answer = split_exec_answer(*result)) {
        result = std::move(answer->output);
        is_error = is_error || answer->failed;
      } else if (result->starts_with("exec_command failed: ")) {
        // Codex's words for a command that never ran: the user denied it, or it could not
        // be started. The live card failed.
        is_error = true;
      }
    }
    if (name == "shell" && input.is_object()) {
      auto cmd = input.find("command");
      if (cmd != input.end() && cmd->is_string()) {
        std::string command = cmd->get<std::string>();
        annotate_shell(hooks_, command, input);
        if (result && !cut) result = normalize_output(hooks_, command, std::move(*result));
      }
    }
    out_.push_back(hist::ToolCall{call_id, name, RawJson::from(input), std::move(result), is_error, std::nullopt});
  }

  void mcp_call(const std::string& call_id, const McpCall& mcp) {
    std::optional<std::string> result = mcp.result;
    bool is_error = mcp.failed;
    mark_cut_short(result, is_error, false);
    out_.push_back(hist::ToolCall{
        call_id, mcp.name, RawJson::from(tw::json::parse_limited<Json>(mcp.arguments, false)),
        std::move(result), is_error, std::nullopt});
  }

  void custom_tool_call(El payload) {
    std::string call_id = str_or_empty(payload, "call_id");
    std::string name = str_or_empty(payload, "name");
    std::string input = str_or_empty(payload, "input");
    auto status = str_field(payload, "status");
    bool failed = status && *status == "failed";
    const CallOutput* output = output_of(call_id);

    if (name == "exec") {
      auto steps = normalize_codex_exec_call(input);
      for (size_t k = 0; k < steps.size(); ++k) {
        std::string id = call_id + ":e" + std::to_string(k);
        if (auto* sh = std::get_if<ExecShellCommand>(&steps[k])) {
          Json in = {{"command", sh->command}, {"cwd", sh->workdir ? Json(*sh->workdir) : Json(nullptr)}};
          annotate_shell(hooks_, sh->command, in);
          hist::ToolCall e{id, "shell", {}, std::nullopt, failed, std::nullopt};
          if (output) {
            // The first block belongs to the script as a whole.
            const std::string& step_out = k + 1 < output->list.size() ? output->list[k + 1] : output->text;
            e.is_error = contains(output->text, "Script failed") || contains(output->text, "aborted by user") ||
                         has_nonzero_exit_code(step_out);
            e.result = normalize_output(hooks_, sh->command, step_out);
          }
          mark_cut_short(e.result, e.is_error, false);
          e.input = RawJson::from(in);
          out_.push_back(std::move(e));
        } else if (auto* patch = std::get_if<ExecApplyPatch>(&steps[k])) {
          std::string result = failed ? "status: failed" : "status: completed";
          for (auto& [pid, pin] : apply_patch_tool_calls(id, patch->patch)) {
            out_.push_back(hist::ToolCall{pid, "apply_patch", RawJson::from(pin), result, failed, std::nullopt});
          }
        }
      }
      return;
    }
    std::optional<std::string> result;
    if (output) result = output->text;
    bool is_error = result && has_nonzero_exit_code(*result);
    mark_cut_short(result, is_error, false);
    if (name == "apply_patch") {
      for (auto& [pid, pin] : apply_patch_tool_calls(call_id, input)) {
        out_.push_back(hist::ToolCall{pid, name, RawJson::from(pin), result, is_error, std::nullopt});
      }
      return;
    }
    out_.push_back(hist::ToolCall{call_id, name, RawJson::from(Json(input)), result, is_error, std::nullopt});
  }

  const CodexRolloutLines& lines_;
  const CodexShellHooks& hooks_;
  std::vector<HistoryEntry>& out_;
  LineParser parser_;
  LineParser aux_;
  std::unordered_map<std::string, CallOutput> outputs_;
  std::unordered_map<std::string, McpCall> mcp_calls_;
  bool interrupted_ = false;
};

}  // namespace

void set_codex_shell_hooks(CodexShellHooks hooks) {
  std::lock_guard lock(g_slots_mu);
  g_shell_hooks = std::move(hooks);
}

void set_codex_relay_sessions_dir(fs::path dir) {
  std::lock_guard lock(g_slots_mu);
  if (dir.empty()) g_relay_sessions.reset();
  else g_relay_sessions = std::move(dir);
}

std::optional<fs::path> codex_relay_sessions_dir() {
  std::lock_guard lock(g_slots_mu);
  return g_relay_sessions;
}

std::vector<fs::path> codex_sessions_dir() {
  std::vector<fs::path> out;
  try {
    out.push_back(codex::codex_home_dir() / "sessions");
  } catch (const std::exception&) {
    // No home folder: only the relay's folder, if any.
  }
  if (auto relay = codex_relay_sessions_dir()) out.push_back(*relay);
  return out;
}

namespace {

bool has_jsonl_extension(std::string_view name) {
  size_t dot = name.rfind('.');
  // A name's extension follows its last dot; a leading dot alone is no extension.
  return dot != std::string_view::npos && dot != 0 && name.substr(dot + 1) == "jsonl";
}

// Walks with directory descriptors (openat) rather than path objects: a sessions tree
// holds thousands of files and every history load walks it whole.
void walk_fd(int dir_fd, std::string& path, std::vector<fs::path>& out) {
  DIR* d = ::fdopendir(dir_fd);
  if (d == nullptr) {
    ::close(dir_fd);
    return;
  }
  size_t base = path.size();
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    unsigned char type = e->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
    }
    if (type == DT_DIR) {
      int child = ::openat(::dirfd(d), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child < 0) continue;
      path.append("/").append(name);
      walk_fd(child, path, out);
      path.resize(base);
    } else if (has_jsonl_extension(name)) {
      path.append("/").append(name);
      out.emplace_back(path);
      path.resize(base);
    }
  }
  ::closedir(d);
}

}  // namespace

void walk_jsonl_files(const fs::path& dir, std::vector<fs::path>& out) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  std::string path = dir.native();
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  walk_fd(fd, path, out);
}

std::vector<fs::path> list_codex_rollout_files_in(const std::vector<fs::path>& dirs, std::string_view thread_id) {
  std::vector<fs::path> out;
  // An empty id would match every file of every thread.
  if (thread_id.empty()) return out;
  for (const auto& dir : dirs) {
    std::vector<fs::path> files;
    walk_jsonl_files(dir, files);
    std::vector<fs::path> mine;
    for (auto& f : files) {
      std::string name = f.filename().string();
      if (name.find(thread_id) != std::string::npos) mine.push_back(std::move(f));
    }
    std::sort(mine.begin(), mine.end());
    for (auto& f : mine) out.push_back(std::move(f));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const fs::path& a, const fs::path& b) { return a.filename().native() < b.filename().native(); });
  return out;
}

std::vector<fs::path> list_codex_rollout_files(std::string_view thread_id) {
  return list_codex_rollout_files_in(codex_sessions_dir(), thread_id);
}

CodexRolloutLines::CodexRolloutLines() = default;
CodexRolloutLines::CodexRolloutLines(CodexRolloutLines&&) noexcept = default;
CodexRolloutLines& CodexRolloutLines::operator=(CodexRolloutLines&&) noexcept = default;
CodexRolloutLines::~CodexRolloutLines() = default;

void CodexRolloutLines::add_file(std::string_view text) {
  size_t base = text_.size();
  text_.append(text);
  for_each_line(std::string_view(text_).substr(base), [&](std::string_view line, size_t offset) {
    std::string_view t = helpers::trim_ascii(line);
    if (!t.empty()) spans_.push_back({kHeld, base + offset + static_cast<size_t>(t.data() - line.data()), t.size()});
  });
}

bool CodexRolloutLines::add_file_at(const fs::path& path) {
  std::error_code ec;
  auto file = LineFile::open(path, ec);
  if (!file) return false;
  const size_t first = spans_.size();
  const size_t source = files_.size();
  bool read = for_each_file_line(*file, [&](std::string_view line, uint64_t offset) {
    std::string_view t = helpers::trim_ascii(line);
    if (!t.empty()) spans_.push_back({source, offset + static_cast<uint64_t>(t.data() - line.data()), t.size()});
  });
  if (!read) {
    spans_.resize(first);
    return false;
  }
  files_.push_back(std::make_unique<LineFile>(std::move(*file)));
  return true;
}

void CodexRolloutLines::truncate(size_t n) {
  if (n < spans_.size()) spans_.resize(n);
}

void CodexRolloutLines::append(CodexRolloutLines&& other) {
  const size_t text_base = text_.size();
  const size_t file_base = files_.size();
  text_.append(other.text_);
  for (auto& f : other.files_) files_.push_back(std::move(f));
  spans_.reserve(spans_.size() + other.spans_.size());
  for (Span s : other.spans_) {
    if (s.source == kHeld) s.offset += text_base;
    else s.source += file_base;
    spans_.push_back(s);
  }
  other = CodexRolloutLines();
}

std::string_view CodexRolloutLines::operator[](size_t i) const {
  constexpr size_t kWindow = 1u << 20;
  const Span& s = spans_[i];
  if (s.source == kHeld) return std::string_view(text_).substr(s.offset, s.length);
  bool inside = window_source_ == s.source && s.offset >= window_offset_ &&
                s.offset + s.length <= window_offset_ + window_size_;
  if (!inside) {
    // Centred on the line: a reader that looks at a turn's end and then at its start
    // finds both in one block.
    uint64_t start = s.offset > kWindow / 2 ? s.offset - kWindow / 2 : 0;
    size_t want = std::max(kWindow, static_cast<size_t>(s.offset - start) + s.length);
    if (want > window_cap_) {
      window_ = std::make_unique_for_overwrite<char[]>(want);
      window_cap_ = want;
    }
    window_source_ = kHeld;
    auto got = files_[s.source]->read_up_to(start, window_.get(), want);
    if (!got || *got < static_cast<size_t>(s.offset - start) + s.length) return {};
    window_source_ = s.source;
    window_offset_ = start;
    window_size_ = *got;
  }
  return std::string_view(window_.get() + (s.offset - window_offset_), s.length);
}

namespace {

// Where a rollout file's records continue another history (Codex 0.177.3): its first
// record, the session_meta, names the segment it follows and how many records of that
// segment's history it keeps ("history_base": {"thread_id", "end_ordinal_exclusive"}; a
// fork also says "forked_from_id" and "forked_from_ordinal_exclusive", the only words of
// older forks). A fork follows its parent thread. An edit-and-resend ("thread/revert")
// starts a new file of the same thread that follows only the kept part: the turns it
// dropped stay in the older file, which the thread no longer reads.
struct HistoryBase {
  std::string segment;
  uint64_t records = 0;
};

std::optional<HistoryBase> history_base(std::string_view first) {
  LineParser parser;
  auto rec = parser.parse(first);
  if (!rec || str_or_empty(*rec, "type") != "session_meta") return std::nullopt;
  auto payload = field(*rec, "payload");
  if (!payload) return std::nullopt;
  if (auto base = field(*payload, "history_base"); base && is_object(*base)) {
    std::string segment = str_or_empty(*base, "thread_id");
    auto n = field(*base, "end_ordinal_exclusive");
    auto count = n ? as_u64(*n) : std::nullopt;
    if (!segment.empty() && count) return HistoryBase{segment, *count};
  }
  std::string parent = str_or_empty(*payload, "forked_from_id");
  auto n = field(*payload, "forked_from_ordinal_exclusive");
  auto count = n ? as_u64(*n) : std::nullopt;
  if (parent.empty() || !count) return std::nullopt;
  return HistoryBase{parent, *count};
}

// A thread's first file is "rollout-<time>-<thread>.jsonl", each later segment
// "rollout-<time>-<thread>_<segment>.jsonl": the name ends with the id it holds.
bool holds_segment(const fs::path& file, std::string_view segment) {
  std::string stem = file.stem().string();
  if (segment.empty() || stem.size() <= segment.size() || !stem.ends_with(segment)) return false;
  char before = stem[stem.size() - segment.size() - 1];
  return before == '-' || before == '_';
}

// The file a thread goes on in: its newest segment (segment ids are UUIDv7, so the
// greatest is the newest, whatever clock named the files), else its last file by name.
size_t head_file(const std::vector<fs::path>& files) {
  size_t head = files.size() - 1;
  std::string newest;
  for (size_t i = 0; i < files.size(); ++i) {
    std::string stem = files[i].stem().string();
    size_t cut = stem.rfind('_');
    if (cut == std::string::npos) continue;
    std::string segment = stem.substr(cut + 1);
    if (segment > newest) {
      newest = std::move(segment);
      head = i;
    }
  }
  return head;
}

// The sessions folder a rollout file lies in (…/sessions/YYYY/MM/DD/rollout-….jsonl), so
// that a parent is looked up where its fork is.
std::vector<fs::path> sessions_root_of(const fs::path& file) {
  for (fs::path p = file.parent_path(); !p.empty() && p != p.parent_path(); p = p.parent_path())
    if (p.filename() == "sessions") return {p};
  return codex_sessions_dir();
}

// Every edit-and-resend adds a segment; the bound only stops a chain that loops.
constexpr int kMaxSegments = 4096;

// Appends the history `files` go on in to `out`: each segment is read once, and cutting a
// base to its kept records drops its index entries only.
void resolve_segments(const std::vector<fs::path>& files, int depth, CodexRolloutLines& out,
                      std::set<fs::path>& seen) {
  if (files.empty()) return;
  const fs::path& head = files[head_file(files)];
  if (!seen.insert(head).second) return;
  CodexRolloutLines own;
  own.add_file_at(head);
  std::optional<HistoryBase> base = own.size() ? history_base(own[0]) : std::nullopt;
  if (!base && files.size() > 1) {
    // Older Codex: several files of one thread, each going on from the one before.
    own = CodexRolloutLines();
    for (const auto& f : files) own.add_file_at(f);
    base = own.size() ? history_base(own[0]) : std::nullopt;
  }
  if (base && depth < kMaxSegments) {
    std::vector<fs::path> from;
    for (const auto& f : files)
      if (holds_segment(f, base->segment)) from.push_back(f);
    if (from.empty()) {
      for (auto& f : list_codex_rollout_files_in(sessions_root_of(head), base->segment))
        if (holds_segment(f, base->segment)) from.push_back(std::move(f));
    }
    // A base that is gone leaves what the file holds itself.
    resolve_segments(from, depth + 1, out, seen);
    out.truncate(std::min<size_t>(out.size(), base->records));
  }
  out.append(std::move(own));
}

}  // namespace

CodexRolloutLines read_codex_rollout_files(const std::vector<fs::path>& files) {
  CodexRolloutLines out;
  std::set<fs::path> seen;
  resolve_segments(files, 0, out, seen);
  return out;
}

CodexRolloutLines read_codex_rollout_lines(std::string_view thread_id) {
  return read_codex_rollout_files(list_codex_rollout_files(thread_id));
}

std::vector<HistoryEntry> parse_codex_rollout(const CodexRolloutLines& lines,
                                              CodexUnendedTurns unended) {
  // Pass 1: turns.
  std::vector<Turn> turns;
  std::optional<Turn> open;
  auto finish = [&] {
    if (open) turns.push_back(std::move(*open));
    open.reset();
  };
  LineParser parser;
  for (size_t i = 0; i < lines.size(); ++i) {
    auto rec = parser.parse(lines[i]);
    if (!rec) continue;
    Kind kind = classify(*rec);
    if (kind == Kind::kTaskStarted) {
      finish();
      open = Turn{timestamp_of(*rec), {}};
    } else if (kind == Kind::kRolledBack) {
      finish();
      auto n = field(*field(*rec, "payload"), "num_turns");
      if (auto count = n ? as_u64(*n) : std::nullopt) {
        size_t drop = static_cast<size_t>(std::min<uint64_t>(*count, turns.size()));
        turns.resize(turns.size() - drop);
      }
    } else if (open) {
      open->recs.push_back({i, kind});
    }
  }
  finish();

  // Pass 2: entries.
  std::vector<HistoryEntry> out;
  CodexShellHooks hooks = shell_hooks();
  TurnWriter writer(lines, hooks, out);
  for (size_t i = 0; i < turns.size(); ++i) {
    const bool may_run =
        unended == CodexUnendedTurns::kAsWritten ||
        (unended == CodexUnendedTurns::kInterruptedButLast && i + 1 == turns.size());
    writer.write(turns[i], !may_run);
  }
  return out;
}

std::optional<Usage> codex_rollout_token_usage(const CodexRolloutLines& lines) {
  LineParser parser;
  for (size_t i = lines.size(); i-- > 0;) {
    auto rec = parser.parse(lines[i]);
    if (!rec || classify(*rec) != Kind::kTokenCount) continue;
    // The latest count alone decides, even when it carries no usage.
    auto info = field(*field(*rec, "payload"), "info");
    auto last = info ? field(*info, "last_token_usage") : std::nullopt;
    if (!last || !is_object(*last)) return std::nullopt;
    auto num = [&](std::string_view key) -> uint64_t {
      auto v = field(*last, key);
      return v ? as_u64(*v).value_or(0) : 0;
    };
    Usage u;
    u.input_tokens = num("input_tokens");
    u.cache_read_input_tokens = num("cached_input_tokens");
    u.output_tokens = num("output_tokens");
    return u;
  }
  return std::nullopt;
}

std::vector<HistoryEntry> load_codex_rollout_history(std::string_view thread_id,
                                                     CodexUnendedTurns unended) {
  return parse_codex_rollout(read_codex_rollout_lines(thread_id), unended);
}

std::optional<Usage> codex_rollout_last_usage(std::string_view thread_id) {
  return codex_rollout_token_usage(read_codex_rollout_lines(thread_id));
}

void collect_rollout_files(const fs::path& dir, std::vector<fs::path>& out) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const fs::directory_entry& entry = *it;
    std::error_code tec;
    // Links are not followed, to folders (a link loop cannot trap the walk) or to files
    // (the sessions folder shows only what the CLI wrote there).
    fs::file_type type = entry.symlink_status(tec).type();
    if (type == fs::file_type::directory) {
      collect_rollout_files(entry.path(), out);
      continue;
    }
    if (type != fs::file_type::regular) continue;
    std::string name = entry.path().filename().string();
    if (!is_valid_utf8(name)) continue;
    if (name.starts_with("rollout-") && name.ends_with(".jsonl")) out.push_back(entry.path());
  }
}

std::optional<std::string> rollout_user_prompt(std::string_view line) {
  LineParser parser;
  auto rec = parser.parse(line);
  if (!rec) return std::nullopt;
  auto type = str_field(*rec, "type");
  auto payload = field(*rec, "payload");
  if (!type || !payload || !is_object(*payload)) return std::nullopt;
  auto kind = str_field(*payload, "type");
  if (*type == "event_msg" && kind == "user_message") {
    return std::string(str_field(*payload, "message").value_or(""));
  }
  if (*type != "response_item" || kind != "message" || str_field(*payload, "role") != "user") return std::nullopt;
  auto content = field(*payload, "content");
  if (!content || !is_array(*content)) return std::nullopt;
  std::string text;
  bool first = true;
  for (El part : array_of(*content)) {
    auto t = str_field(part, "text");
    if (str_field(part, "type") != "input_text" || !t) continue;
    if (first && is_injected_user_item(*payload, *t)) return std::nullopt;
    if (!first) text += '\n';
    text += *t;
    first = false;
  }
  if (first && is_injected_user_item(*payload, {})) return std::nullopt;
  return text;
}

}  // namespace tw::session

// ---------------------------------------------------------------------------------------
// load_history and task_last_usage of a Codex task

namespace tw::codex {

namespace asio = boost::asio;

namespace {

// The walk over the sessions folders runs on the blocking pool. An AppError passes
// through; any other failure is the command's Internal "后台任务失败: …".
asio::awaitable<std::vector<session::HistoryEntry>> read_rollout_history(
    std::string thread, session::CodexUnendedTurns unended) {
  try {
    co_return session::load_codex_rollout_history(thread, unended);
  } catch (const AppError&) {
    throw;
  } catch (const std::exception& e) {
    throw AppError::internal(std::string("后台任务失败: ") + e.what());
  }
}

std::optional<std::string> thread_of(state::AppState& st, int64_t task_id) {
  auto conn = st.db->lock();
  return store::get_task(*conn, task_id).codex_thread_id;
}

}  // namespace

asio::awaitable<std::vector<session::HistoryEntry>> CodexAgent::load_history(dispatch::App& app, state::AppState& st,
                                                                             driver::TaskRef task) {
  std::optional<std::string> thread = thread_of(st, task.task_id);
  if (!thread) co_return std::vector<session::HistoryEntry>{};
  // The turn the task's server runs now has not ended yet; any other it never ended was cut.
  bool in_turn = false;
  if (auto d = app.try_state<CodexDriver>())
    d->procs().with_task(task.task_id,
                         [&](CodexProcess& p) { in_turn = p.turn_state != CodexTurnState::kIdle; });
  auto read = read_rollout_history(std::move(*thread),
                                   in_turn ? session::CodexUnendedTurns::kInterruptedButLast
                                           : session::CodexUnendedTurns::kInterrupted);
  co_return co_await asio::co_spawn(app.blocking(), std::move(read), asio::use_awaitable);
}

std::optional<session::Usage> CodexAgent::last_usage(state::AppState& st, driver::TaskRef task) {
  std::optional<std::string> thread;
  try {
    thread = thread_of(st, task.task_id);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!thread) return std::nullopt;
  return session::codex_rollout_last_usage(*thread);
}

}  // namespace tw::codex
