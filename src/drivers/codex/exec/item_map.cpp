// Codex thread items → display events. File changes become one edit card per file
// section or hunk through the session room's patch functions, the same ones the history
// reader uses, so a card shown live and the card loaded later carry the same input.
#include "drivers/codex/codex.h"
#include "drivers/codex/text_util.h"

namespace tw::codex {

namespace {

namespace ev = session::ev;
using detail::member;

bool declined_or_failed(std::string_view status) { return status == "declined" || status == "failed"; }

std::string reasoning_text(const Json& item) {
  std::string out;
  bool first = true;
  for (const char* key : {"summary", "content"}) {
    const Json& parts = member(item, key);
    if (!parts.is_array()) continue;
    for (const auto& part : parts) {
      std::optional<std::string> text;
      if (part.is_string()) text = part.get<std::string>();
      else if (const Json& t = member(part, "text"); t.is_string()) text = t.get<std::string>();
      if (!text) continue;
      if (!first) out += '\n';
      out += *text;
      first = false;
    }
  }
  return out;
}

Json command_input(const Json& item) {
  std::string command = str_field_or_empty(item, "command");
  Json input = {{"command", command}, {"cwd", str_field_or_empty(item, "cwd")}};
  annotate_codex_read_command(command, input);
  annotate_codex_script_runner(command, input);
  return input;
}

ev::ToolResult mcp_result(const Json& item, const std::string& id) {
  const bool is_error =
      !member(item, "error").is_null() || str_field_or_empty(item, "status") == "failed";
  return {id, codex_mcp_result_text(item), is_error, std::nullopt};
}

}  // namespace

std::string codex_mcp_result_text(const Json& item) {
  if (const Json& result = member(item, "result"); !result.is_null()) return result.dump();
  // A call refused or failed before the server answered has only its error to show.
  if (const Json& message = member(member(item, "error"), "message"); message.is_string())
    return message.get<std::string>();
  return str_field_or_empty(item, "status");
}

Json codex_mcp_result_as_told(const Json& call_tool_result) {
  Json content = member(call_tool_result, "content");
  if (content.is_null()) content = Json::array();
  return Json{{"content", std::move(content)},
              {"structuredContent", member(call_tool_result, "structuredContent")},
              {"_meta", member(call_tool_result, "_meta")}};
}

std::optional<FileChangeKind> parse_file_change_kind(const Json& kind) {
  if (!kind.is_object()) return std::nullopt;
  std::string type = str_field_or_empty(kind, "type");
  if (type == "add") return FileChangeKind{session::PatchOpKind::kAdd, std::nullopt};
  if (type == "delete") return FileChangeKind{session::PatchOpKind::kDelete, std::nullopt};
  if (type == "update") {
    FileChangeKind out{session::PatchOpKind::kUpdate, std::nullopt};
    if (const Json& move = member(kind, "move_path"); move.is_string()) out.move_path = move.get<std::string>();
    return out;
  }
  return std::nullopt;
}

std::vector<EditPair> expand_item_file_changes(std::string_view call_id, const Json& changes) {
  std::vector<EditPair> out;
  if (!changes.is_array()) return out;
  for (size_t i = 0; i < changes.size(); ++i) {
    const Json& change = changes[i];
    std::string path = str_field_or_empty(change, "path");
    std::string diff = str_field_or_empty(change, "diff");
    auto kind = parse_file_change_kind(member(change, "kind"));
    auto pairs = kind ? session::map_codex_file_change(call_id, i, path, kind->kind, kind->move_path, diff)
                      : session::fallback_file_edit(call_id, i, path, diff);
    for (auto& p : pairs) out.push_back(std::move(p));
  }
  return out;
}

std::vector<EditPair> expand_patch_file_ops(std::string_view call_id,
                                            const std::vector<session::PatchFileOp>& ops) {
  std::vector<EditPair> out;
  for (size_t i = 0; i < ops.size(); ++i) {
    for (auto& p : session::map_codex_file_change(call_id, i, ops[i].path, ops[i].kind, ops[i].move_to, ops[i].body)) {
      out.push_back(std::move(p));
    }
  }
  return out;
}

Json spawn_agent_input(const Json& item) {
  Json out = Json::object();
  for (const char* key : {"agentType", "agent", "prompt", "task", "instructions", "model"}) {
    const Json& v = member(item, key);
    if (!v.is_null()) out[key] = v;
  }
  return out;
}

std::vector<DisplayEvent> map_codex_item(const Json& item, bool started) {
  std::vector<DisplayEvent> out;
  const Json& type_value = member(item, "type");
  if (!type_value.is_string()) return out;
  const std::string& type = type_value.get_ref<const std::string&>();
  std::string id = str_field_or_empty(item, "id");

  if (type == "agentMessage") {
    if (!started) out.push_back(ev::AssistantText{str_field_or_empty(item, "text"), std::nullopt});
  } else if (type == "reasoning") {
    if (!started) {
      std::string text = reasoning_text(item);
      if (!text.empty()) out.push_back(ev::Thinking{std::move(text), std::nullopt});
    }
  } else if (type == "commandExecution") {
    if (started) {
      out.push_back(ev::ToolUse{id, "shell", command_input(item), std::nullopt});
    } else {
      std::string content = normalize_codex_read_output(str_field_or_empty(item, "command"),
                                                        str_field_or_empty(item, "aggregatedOutput"));
      out.push_back(ev::ToolResult{id, std::move(content),
                                   declined_or_failed(str_field_or_empty(item, "status")), std::nullopt});
    }
  } else if (type == "fileChange") {
    auto pairs = expand_item_file_changes(id, member(item, "changes"));
    if (started) {
      session::edit_inputs_to_tool_uses(pairs, out);
    } else {
      std::string status = str_field_or_empty(item, "status");
      session::edit_inputs_to_tool_results(pairs, status, declined_or_failed(status), out);
    }
  } else if (type == "mcpToolCall") {
    if (started) {
      std::string name = str_field_or_empty(item, "server") + "." + str_field_or_empty(item, "tool");
      out.push_back(ev::ToolUse{id, std::move(name), member(item, "arguments"), std::nullopt});
    } else {
      out.push_back(mcp_result(item, id));
    }
  } else if (type == "collabAgentToolCall") {
    if (started && str_field_or_empty(item, "tool") == "spawnAgent") {
      out.push_back(ev::ToolUse{id, "spawnAgent", spawn_agent_input(item), std::nullopt});
    }
  }
  return out;
}

}  // namespace tw::codex
