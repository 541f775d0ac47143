// Structured patch calls (the JSON operations offered to providers that cannot write
// free-form apply_patch text) rendered back into the patch text Codex applies. Every
// value is written as whole lines of its own kind: a line end inside a text never opens
// a section the provider did not ask for.
#include "drivers/codex/codex.h"

namespace tw::codex {

namespace {

std::string text_field(const Json& object, std::string_view key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool has_line_end(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// Pieces of a text cut at "\n" (empty pieces kept), each without a "\r" before its "\n".
std::vector<std::string_view> pieces(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t nl = text.find('\n', start);
    std::string_view piece = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (nl != std::string_view::npos && !piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
    out.push_back(piece);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

void content_block(std::string& out, std::string_view content) {
  if (content.empty()) return;
  if (content.back() == '\n') content.remove_suffix(1);
  // A "\r" inside a line is kept; it only matters before a line end, where the parser
  // drops it anyway.
  size_t start = 0;
  for (;;) {
    size_t nl = content.find('\n', start);
    out += '+';
    out.append(content.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    out += '\n';
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
}

// The paths of one operation; false when one of them holds a line end and cannot be
// written as a header (Codex is then handed the JSON and refuses it itself).
bool paths_renderable(const Json& op, std::string_view type) {
  if (has_line_end(text_field(op, "path"))) return false;
  return type != "update_file" || !has_line_end(text_field(op, "move_to"));
}

void render_op(std::string& out, const Json& op, std::string_view type) {
  std::string path = text_field(op, "path");
  if (type == "add_file") {
    out += "*** Add File: " + path + "\n";
    content_block(out, text_field(op, "content"));
  } else if (type == "delete_file") {
    out += "*** Delete File: " + path + "\n";
  } else if (type == "update_file") {
    out += "*** Update File: " + path + "\n";
    std::string move_to = text_field(op, "move_to");
    if (!move_to.empty()) out += "*** Move to: " + move_to + "\n";
    render_patch_hunks(out, op.is_object() && op.contains("hunks") ? op["hunks"] : Json());
  } else if (type == "replace_file") {
    out += "*** Delete File: " + path + "\n";
    out += "*** Add File: " + path + "\n";
    content_block(out, text_field(op, "content"));
  }
}

std::string_view op_type_name(PatchOperation op) {
  switch (op) {
    case PatchOperation::kAddFile: return "add_file";
    case PatchOperation::kDeleteFile: return "delete_file";
    case PatchOperation::kUpdateFile: return "update_file";
    case PatchOperation::kReplaceFile: return "replace_file";
    case PatchOperation::kBatch: return "batch";
  }
  return {};
}

std::string compact(const Json& args) {
  try {
    return args.dump(-1, ' ', false, Json::error_handler_t::replace);
  } catch (const std::exception&) {
    return "{}";
  }
}

}  // namespace

std::optional<PatchOperation> patch_op_from_tool_name(std::string_view name) {
  if (name.ends_with("_add_file")) return PatchOperation::kAddFile;
  if (name.ends_with("_delete_file")) return PatchOperation::kDeleteFile;
  if (name.ends_with("_update_file")) return PatchOperation::kUpdateFile;
  if (name.ends_with("_replace_file")) return PatchOperation::kReplaceFile;
  if (name.ends_with("_batch")) return PatchOperation::kBatch;
  return std::nullopt;
}

void render_patch_hunks(std::string& out, const Json& hunks) {
  if (!hunks.is_array()) return;
  for (const auto& hunk : hunks) {
    // The context is a one-line hint; line ends in it become blanks.
    std::string context = text_field(hunk, "context");
    for (char& c : context) {
      if (c == '\n' || c == '\r') c = ' ';
    }
    out += context.empty() ? "@@\n" : "@@ " + context + "\n";
    if (!hunk.is_object() || !hunk.contains("lines") || !hunk["lines"].is_array()) continue;
    for (const auto& line : hunk["lines"]) {
      std::string op = text_field(line, "op");
      char prefix = op == "remove" || op == "delete" ? '-' : op == "add" ? '+' : ' ';
      std::string text = text_field(line, "text");
      for (auto piece : pieces(text)) {
        out += prefix;
        out.append(piece);
        out += '\n';
      }
    }
  }
}

std::string patch_ops_to_patch_text(std::string_view tool_name, const Json& args) {
  auto op = patch_op_from_tool_name(tool_name);
  if (!op) return compact(args);
  std::vector<std::pair<const Json*, std::string>> ops;
  if (*op == PatchOperation::kBatch) {
    const Json* list = args.is_object() && args.contains("operations") ? &args["operations"] : nullptr;
    if (!list || !list->is_array()) return compact(args);
    bool any_object = false;
    for (const auto& element : *list) {
      if (!element.is_object()) continue;
      any_object = true;
      ops.emplace_back(&element, text_field(element, "type"));
    }
    if (!any_object) return compact(args);
  } else {
    ops.emplace_back(&args, std::string(op_type_name(*op)));
  }
  for (const auto& [element, type] : ops) {
    if (!paths_renderable(*element, type)) return compact(args);
  }
  std::string out = "*** Begin Patch\n";
  for (const auto& [element, type] : ops) render_op(out, *element, type);
  out += "*** End Patch";
  return out;
}

}  // namespace tw::codex
