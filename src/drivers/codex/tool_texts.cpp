// Codex tool texts: exec scripts and apply_patch text turned into tool cards. The script
// reader works on the raw text and does not parse the language: Codex's scripts are
// short and regular, and a miss only means a card is not split.
#include <map>
#include <nlohmann/json.hpp>

#include "base/json/limited.h"
#include "base/text/text.h"
#include "drivers/codex/history.h"
#include "session/display_event.h"
#include "session/history_entry.h"
#include "session/nested_records.h"
#include "session/segments.h"

namespace tw::session {

namespace {

bool is_ident_start(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$';
}
bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
bool is_script_space(char c) {
  return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}
// Pass 1: `const NAME = "…"` string constants, so that `tools.apply_patch(NAME)` can be
// resolved wherever the constant is declared.
std::map<std::string, std::string, std::less<>> script_constants(std::string_view s) {
  std::map<std::string, std::string, std::less<>> out;
  size_t pos = 0;
  while ((pos = s.find("const ", pos)) != std::string_view::npos) {
    size_t i = pos + 6;
    size_t name_start = i;
    while (i < s.size() && (is_ascii_alnum(s[i]) || s[i] == '_' || s[i] == '$')) ++i;
    std::string_view name = s.substr(name_start, i - name_start);
    while (i < s.size() && (is_script_space(s[i]) || s[i] == '=')) ++i;
    if (name.empty() || i >= s.size() || (s[i] != '"' && s[i] != '\'')) {
      ++pos;
      continue;
    }
    char quote = s[i];
    size_t j = i + 1;
    bool closed = false;
    while (j < s.size()) {
      if (s[j] == '\\') {
        j += 2;
        continue;
      }
      if (s[j] == quote) {
        closed = true;
        break;
      }
      ++j;
    }
    if (!closed) {
      ++pos;
      continue;
    }
    out[std::string(name)] = unescape_script_string(s.substr(i + 1, j - i - 1));
    pos = j + 1;
  }
  return out;
}

// A script object literal ({command: "ls", workdir: "/x"}) as JSON: unquoted keys get
// quotes. Single-quoted strings are left alone, so such a literal still fails to read.
std::optional<std::string> object_literal_to_json(std::string_view arg) {
  std::string out;
  out.reserve(arg.size() + 16);
  bool in_string = false;
  for (size_t i = 0; i < arg.size(); ++i) {
    char c = arg[i];
    if (in_string) {
      out += c;
      if (c == '\\' && i + 1 < arg.size()) {
        out += arg[++i];
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    out += c;
    if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == ',') {
      size_t j = i + 1;
      while (j < arg.size() && is_script_space(arg[j])) ++j;
      if (j < arg.size() && is_ident_start(arg[j])) {
        size_t k = j;
        while (k < arg.size() && (is_ascii_alnum(arg[k]) || arg[k] == '_' || arg[k] == '$')) ++k;
        out += '"';
        out.append(arg.substr(j, k - j));
        out += '"';
        i = k - 1;
      }
    }
  }
  if (in_string) return std::nullopt;
  return out;
}

std::optional<Json> parse_json(std::string_view text) {
  Json v = tw::json::parse_limited<Json>(text, false);
  if (v.is_discarded()) return std::nullopt;
  return v;
}

std::optional<ExecScriptCall> shell_call(std::string_view arg) {
  auto value = parse_json(arg);
  if (!value) {
    if (auto converted = object_literal_to_json(arg)) value = parse_json(*converted);
  }
  if (!value || !value->is_object()) return std::nullopt;
  auto cmd = value->find("command");
  if (cmd == value->end() || !cmd->is_string()) return std::nullopt;
  ExecShellCommand out{cmd->get<std::string>(), std::nullopt, std::nullopt};
  if (auto w = value->find("workdir"); w != value->end() && w->is_string()) out.workdir = w->get<std::string>();
  if (auto t = value->find("timeout_ms"); t != value->end() && t->is_number_unsigned()) {
    out.timeout_ms = t->get<uint64_t>();
  }
  return out;
}

std::optional<ExecScriptCall> patch_call(std::string_view arg,
                                         const std::map<std::string, std::string, std::less<>>& consts) {
  arg = helpers::trim_ascii(arg);
  if (arg.empty()) return std::nullopt;
  bool ident = is_ident_start(arg[0]);
  for (char c : arg) ident = ident && (is_ascii_alnum(c) || c == '_' || c == '$');
  if (ident) {
    auto it = consts.find(arg);
    if (it == consts.end()) return std::nullopt;
    return ExecApplyPatch{it->second};
  }
  if (arg.size() > 1 && (arg.front() == '"' || arg.front() == '\'') && arg.back() == arg.front()) {
    return ExecApplyPatch{unescape_script_string(arg.substr(1, arg.size() - 2))};
  }
  return ExecApplyPatch{std::string(arg)};
}

// Lines cut after every "\n" with the "\n" and a "\r" before it removed; a last piece
// without "\n" counts only when not empty.
template <class F>
void for_each_patch_line(std::string_view text, F&& f) {
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = text.substr(start, end - start);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    f(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
}

std::string join_lines(const std::vector<std::string_view>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out.append(lines[i]);
  }
  return out;
}

std::string edit_id(std::string_view call_id, size_t file_index, size_t hunk_index) {
  return std::string(call_id) + ":f" + std::to_string(file_index) + ":h" + std::to_string(hunk_index);
}

}  // namespace

std::string unescape_script_string(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\') {
      out += s[i];
      continue;
    }
    if (i + 1 >= s.size()) {
      out += '\\';
      break;
    }
    char n = s[++i];
    switch (n) {
      case '"': out += '"'; break;
      case '\'': out += '\''; break;
      case '\\': out += '\\'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      default: out += '\\'; out += n; break;
    }
  }
  return out;
}

std::vector<ExecScriptCall> normalize_codex_exec_call(std::string_view s) {
  auto consts = script_constants(s);
  std::vector<ExecScriptCall> out;
  size_t pos = 0;
  while ((pos = s.find("tools.", pos)) != std::string_view::npos) {
    size_t i = pos + 6;
    size_t name_start = i;
    while (i < s.size() && (is_ascii_alnum(s[i]) || s[i] == '_')) ++i;
    std::string_view name = s.substr(name_start, i - name_start);
    if (name.empty()) {
      pos = i;
      continue;
    }
    while (i < s.size() && is_script_space(s[i])) ++i;
    if (i >= s.size() || s[i] != '(') {
      pos = name_start + name.size();
      continue;
    }
    // The matching bracket; only double-quoted strings are skipped.
    int depth = 0;
    size_t j = i;
    bool closed = false;
    for (; j < s.size(); ++j) {
      char c = s[j];
      if (c == '"') {
        ++j;
        while (j < s.size() && s[j] != '"') j += s[j] == '\\' ? 2 : 1;
        if (j >= s.size()) break;
        continue;
      }
      if (c == '(' || c == '[' || c == '{') ++depth;
      if (c == ')' || c == ']' || c == '}') {
        if (--depth == 0) {
          closed = true;
          break;
        }
      }
    }
    if (!closed) break;
    std::string_view arg = s.substr(i + 1, j - i - 1);
    std::optional<ExecScriptCall> call;
    if (name == "shell_command") call = shell_call(arg);
    else if (name == "apply_patch") call = patch_call(arg, consts);
    else if (name == "update_plan") call = ExecUpdatePlan{};
    if (call) out.push_back(std::move(*call));
    pos = j + 1;
  }
  return out;
}

std::vector<PatchFileOp> parse_apply_patch_text(std::string_view text) {
  std::vector<PatchFileOp> out;
  std::optional<PatchFileOp> open;
  std::vector<std::string_view> body;
  auto close = [&] {
    if (!open) return;
    open->body = join_lines(body);
    if (!open->body.empty()) open->body += '\n';
    out.push_back(std::move(*open));
    open.reset();
    body.clear();
  };
  auto start = [&](PatchOpKind kind, std::string_view path) {
    close();
    open = PatchFileOp{std::string(path), kind, std::nullopt, {}};
  };
  for_each_patch_line(text, [&](std::string_view line) {
    if (line.starts_with("*** Add File: ")) {
      start(PatchOpKind::kAdd, line.substr(14));
    } else if (line.starts_with("*** Delete File: ")) {
      start(PatchOpKind::kDelete, line.substr(17));
    } else if (line.starts_with("*** Update File: ")) {
      start(PatchOpKind::kUpdate, line.substr(17));
    } else if (line.starts_with("*** Move to: ")) {
      if (open && open->kind == PatchOpKind::kUpdate) open->move_to = std::string(line.substr(13));
    } else if (line == "*** End Patch" || line == "*** Begin Patch") {
      // markers carry nothing
    } else if (open) {
      body.push_back(line);
    }
  });
  close();
  return out;
}

std::vector<DiffHunk> parse_unified_diff_hunks(std::string_view diff) {
  std::vector<DiffHunk> out;
  bool open = false, valid = false;
  std::vector<std::string_view> old_lines, new_lines;
  auto close = [&] {
    if (open && valid && (!old_lines.empty() || !new_lines.empty())) {
      out.push_back({join_lines(old_lines), join_lines(new_lines)});
    }
    open = false;
    old_lines.clear();
    new_lines.clear();
  };
  for_each_patch_line(diff, [&](std::string_view line) {
    if (line.size() >= 2 && line.starts_with("@@")) {
      close();
      open = valid = true;
      return;
    }
    if (!open) return;
    if (line.empty()) {
      old_lines.push_back(line);
      new_lines.push_back(line);
    } else if (line[0] == ' ') {
      old_lines.push_back(line.substr(1));
      new_lines.push_back(line.substr(1));
    } else if (line[0] == '-') {
      old_lines.push_back(line.substr(1));
    } else if (line[0] == '+') {
      new_lines.push_back(line.substr(1));
    } else {
      valid = false;
    }
  });
  close();
  return out;
}

std::optional<std::string> split_text_lines(std::string_view body) {
  if (!body.empty() && body.back() == '\n') body.remove_suffix(1);
  if (body.empty()) return std::string();
  std::string out;
  size_t start = 0;
  for (;;) {
    size_t nl = body.find('\n', start);
    std::string_view piece = body.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
    if (piece.empty() || piece[0] != '+') return std::nullopt;
    if (start) out += '\n';
    out.append(piece.substr(1));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

void hunks_to_edit_inputs(const std::vector<DiffHunk>& hunks, std::string_view file_path,
                          std::string_view call_id, size_t file_index, std::vector<EditPair>& out) {
  for (size_t h = 0; h < hunks.size(); ++h) {
    Json input = {{"file_path", file_path},
                  {"old_string", hunks[h].old_text},
                  {"new_string", hunks[h].new_text},
                  {"mapped_kind", "edit"}};
    out.emplace_back(edit_id(call_id, file_index, h), std::move(input));
  }
}

std::vector<EditPair> fallback_file_edit(std::string_view call_id, size_t file_index,
                                         std::string_view path, std::string_view diff) {
  return {{edit_id(call_id, file_index, 0), Json{{"path", path}, {"diff", diff}}}};
}

std::vector<EditPair> map_codex_file_change(std::string_view call_id, size_t file_index,
                                            std::string_view path, PatchOpKind kind,
                                            const std::optional<std::string>& move_to,
                                            std::string_view diff) {
  switch (kind) {
    case PatchOpKind::kAdd: {
      auto content = split_text_lines(diff);
      if (!content) return fallback_file_edit(call_id, file_index, path, diff);
      return {{edit_id(call_id, file_index, 0),
               Json{{"file_path", path}, {"content", *content}, {"mapped_kind", "write"}}}};
    }
    case PatchOpKind::kDelete:
      return {{edit_id(call_id, file_index, 0), Json{{"file_path", path}, {"mapped_kind", "delete"}}}};
    case PatchOpKind::kUpdate: {
      auto hunks = parse_unified_diff_hunks(diff);
      if (hunks.empty()) return fallback_file_edit(call_id, file_index, path, diff);
      std::vector<EditPair> out;
      hunks_to_edit_inputs(hunks, move_to ? std::string_view(*move_to) : path, call_id, file_index, out);
      return out;
    }
  }
  return {};
}

std::vector<EditPair> apply_patch_tool_calls(std::string_view base_id, std::string_view patch) {
  std::vector<EditPair> out;
  auto ops = parse_apply_patch_text(patch);
  for (size_t i = 0; i < ops.size(); ++i) {
    auto pairs = map_codex_file_change(base_id, i, ops[i].path, ops[i].kind, ops[i].move_to, ops[i].body);
    for (auto& p : pairs) out.push_back(std::move(p));
  }
  return out;
}

void edit_inputs_to_tool_uses(const std::vector<EditPair>& pairs, std::vector<DisplayEvent>& out) {
  for (const auto& [id, input] : pairs) {
    out.push_back(ev::ToolUse{id, "apply_patch", input, std::nullopt});
  }
}

void edit_inputs_to_tool_results(const std::vector<EditPair>& pairs, std::string_view status,
                                 bool is_error, std::vector<DisplayEvent>& out) {
  std::string content = "status: " + std::string(status);
  for (const auto& pair : pairs) {
    out.push_back(ev::ToolResult{pair.first, content, is_error, std::nullopt});
  }
}

std::vector<std::string> first_text_block(const Json& elements) {
  std::vector<std::string> out;
  if (!elements.is_array()) return out;
  for (const auto& e : elements) {
    if (!e.is_object()) continue;
    auto t = e.find("text");
    if (t != e.end() && t->is_string()) out.push_back(t->get<std::string>());
  }
  return out;
}

bool has_nonzero_exit_code(std::string_view output) {
  size_t start = 0;
  while (start <= output.size()) {
    size_t nl = output.find('\n', start);
    std::string_view line = output.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.starts_with("Exit code:")) {
      std::string_view rest = helpers::trim_ascii(line.substr(10));
      size_t end = 0;
      while (end < rest.size() && !(rest[end] == ' ' || rest[end] == '\t' || rest[end] == '\v' || rest[end] == '\f')) ++end;
      std::string_view word = rest.substr(0, end);
      if (word.empty()) return false;
      bool negative = word[0] == '-';
      std::string_view digits = word[0] == '+' || negative ? word.substr(1) : word;
      if (digits.empty()) return false;
      for (char c : digits) {
        if (c < '0' || c > '9') return false;
      }
      while (digits.size() > 1 && digits[0] == '0') digits.remove_prefix(1);
      // More than a signed 64-bit value holds: not an integer.
      std::string_view limit = negative ? "9223372036854775808" : "9223372036854775807";
      if (digits.size() > limit.size() || (digits.size() == limit.size() && digits > limit)) return false;
      bool nonzero = digits != "0";
      return nonzero;
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return false;
}

}  // namespace tw::session
