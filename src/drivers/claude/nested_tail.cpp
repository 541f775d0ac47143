// Sub-agent transcripts: finding a sub-agent's transcript from its .meta.json, reading the
// lines completed since the last tick, and turning each into nested display events.
#include "base/json/limited.h"
#include "base/text/text.h"
#include "drivers/claude/background.h"
#include "drivers/claude/files.h"
#include "drivers/claude/json_util.h"
#include "drivers/claude/wire.h"
#include "session/files.h"

namespace tw::claude {

using namespace detail;
namespace ev = session::ev;

std::optional<fs::path> find_subagent_transcript(const fs::path& dir, std::string_view tool_use_id) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::nullopt;
  // Listing order is the file system's; sort so that the choice between two meta files of
  // one tool use stays the same from tick to tick.
  std::vector<fs::path> metas;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    if (name.size() > 10 && name.ends_with(".meta.json")) metas.push_back(it->path());
  }
  std::sort(metas.begin(), metas.end());
  for (const auto& meta_path : metas) {
    auto text = read_text_file(meta_path);
    if (!text) continue;
    Json meta = tw::json::parse_limited<Json>(*text, false);
    if (meta.is_discarded() || !str_equals(field(meta, "toolUseId"), tool_use_id)) continue;
    std::string name = meta_path.filename().string();
    fs::path transcript = dir / (name.substr(0, name.find(".meta.json")) + ".jsonl");
    if (fs::exists(transcript, ec)) return transcript;
  }
  return std::nullopt;
}

namespace {
// Complete lines: every piece before the last line feed.
std::vector<std::string_view> complete_lines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string_view::npos; start = nl + 1) {
    out.push_back(text.substr(start, nl - start));
  }
  return out;
}
}  // namespace

uint64_t count_transcript_lines(const fs::path& transcript) {
  auto text = read_text_file(transcript);
  return text ? complete_lines(*text).size() : 0;
}

std::vector<DisplayEvent> nested_line_to_events(const Json& line, std::string_view tool_use_id) {
  std::vector<DisplayEvent> out;
  std::optional<std::string> parent{std::string(tool_use_id)};
  if (auto injected = session::injected_coordinator_message(line)) {
    out.push_back(ev::SubAgentPromptInjected{*injected, parent});
    return out;
  }
  if (is_true(&line, "isMeta")) return out;
  const Json* content = field(field(line, "message"), "content");
  if (content == nullptr || !content->is_array()) return out;
  const std::string* type = str_ptr(field(line, "type"));
  if (type == nullptr) return out;
  if (*type == "user") {
    for (const auto& block : *content) {
      if (!str_equals(field(block, "type"), "tool_result")) continue;
      const std::string* id = str_ptr(field(block, "tool_use_id"));
      if (id == nullptr || id->empty()) continue;
      out.push_back(ev::ToolResult{*id, tool_result_text(field(block, "content")), is_true(&block, "is_error"), parent});
    }
  } else if (*type == "assistant") {
    std::string thinking, text;
    for (const auto& block : *content) {
      if (str_equals(field(block, "type"), "thinking")) {
        if (const std::string* t = str_ptr(field(block, "thinking"))) thinking += *t;
      } else if (str_equals(field(block, "type"), "text")) {
        if (const std::string* t = str_ptr(field(block, "text"))) text += *t;
      }
    }
    if (!thinking.empty()) out.push_back(ev::Thinking{std::move(thinking), parent});
    if (!text.empty()) out.push_back(ev::AssistantText{std::move(text), parent});
    for (const auto& block : *content) {
      if (!str_equals(field(block, "type"), "tool_use")) continue;
      const std::string* name = str_ptr(field(block, "name"));
      const std::string* id = str_ptr(field(block, "id"));
      if (!name || name->empty() || *name == "AskUserQuestion" || !id || id->empty()) continue;
      const Json* input = field(block, "input");
      out.push_back(ev::ToolUse{*id, *name, input ? *input : Json(nullptr), parent});
    }
  }
  return out;
}

std::pair<std::vector<DisplayEvent>, uint64_t> tail_transcript_lines(std::string_view text,
                                                                     std::string_view tool_use_id,
                                                                     uint64_t position) {
  auto lines = complete_lines(text);
  uint64_t end = lines.size();
  std::vector<DisplayEvent> events;
  if (position >= end) return {std::move(events), position};
  for (uint64_t i = position; i < end; ++i) {
    std::string_view line = helpers::trim_ascii(lines[i]);
    if (line.empty()) continue;
    Json doc = tw::json::parse_limited<Json>(line, false);
    if (doc.is_discarded()) continue;
    for (auto& e : nested_line_to_events(doc, tool_use_id)) events.push_back(std::move(e));
  }
  return {std::move(events), end};
}

std::vector<Json> visible_transcript_lines(std::string_view text) {
  std::vector<Json> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    start = nl == std::string_view::npos ? text.size() : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    Json doc = tw::json::parse_limited<Json>(line, false);
    if (doc.is_discarded()) continue;
    if (is_true(&doc, "isMeta") && !session::injected_coordinator_message(doc)) continue;
    out.push_back(std::move(doc));
  }
  return out;
}

}  // namespace tw::claude
