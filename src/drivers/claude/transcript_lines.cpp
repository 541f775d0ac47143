#include "drivers/claude/transcript_lines.h"

#include <cstring>

#include <nlohmann/json.hpp>

#include "base/text/text.h"
#include "drivers/claude/session_files.h"
#include "session/json_text.h"

namespace tw::session {
namespace detail {

namespace {
template <class F>
void for_each_block(El blocks, F&& f) {
  if (!is_array(blocks)) return;
  for (El b : array_of(blocks)) f(b);
}
bool has_type(El block, std::string_view type) {
  auto t = str_field(block, "type");
  return t && *t == type;
}
bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool ends_with(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}
}  // namespace

std::string user_content_text(El blocks) {
  std::string out;
  for_each_block(blocks, [&](El b) {
    if (has_type(b, "image")) {
      out += "[图片]";
    } else if (has_type(b, "text")) {
      if (auto t = str_field(b, "text")) out += *t;
    }
  });
  return out;
}

bool is_interrupt_marker(El blocks) {
  std::string text = user_content_text(blocks);
  return starts_with(helpers::trim_ascii(text), "[Request interrupted by user");
}

bool has_text_or_image_block(El blocks) {
  bool found = false;
  for_each_block(blocks, [&](El b) { found = found || has_type(b, "text") || has_type(b, "image"); });
  return found;
}

bool is_hidden_line(El line) {
  if (true_field(line, "isMeta") || true_field(line, "isVisibleInTranscriptOnly") ||
      true_field(line, "isCompactSummary")) {
    return true;
  }
  auto origin = field(line, "origin");
  if (!origin) return false;
  auto kind = str_field(*origin, "kind");
  return kind && *kind == "task-notification";
}

bool is_real_user_message(El line) {
  if (is_hidden_line(line) || true_field(line, "isSidechain")) return false;
  auto type = str_field(line, "type");
  if (!type || *type != "user" || !str_field(line, "promptId")) return false;
  auto content = content_of(line);
  if (!content) return false;
  if (is_array(*content)) return !is_interrupt_marker(*content) && has_text_or_image_block(*content);
  if (is_string(*content)) {
    std::string_view text = content->get_string().value_unsafe();
    return !text.empty() && !tw::session::is_compact_notice(text);
  }
  return false;
}

std::string tool_result_text(std::optional<El> content) {
  if (!content) return {};
  if (is_string(*content)) return std::string(content->get_string().value_unsafe());
  if (is_array(*content)) {
    std::string out;
    bool any = false;
    for_each_block(*content, [&](El b) {
      if (!has_type(b, "text")) return;
      auto t = str_field(b, "text");
      if (any) out += '\n';
      any = true;
      if (t) out += *t;
    });
    if (any) return out;
  }
  return minify(*content);
}

std::optional<std::string> injected_coordinator_message(El line) {
  static constexpr std::string_view kPrefix = "The coordinator sent a message while you were working:";
  static constexpr std::string_view kSuffix = "Address this before completing your current task.";
  if (!true_field(line, "isMeta")) return std::nullopt;
  auto type = str_field(line, "type");
  if (!type || *type != "user") return std::nullopt;
  auto content = content_of(line);
  if (!content) return std::nullopt;
  std::string text;
  if (is_string(*content)) {
    text = content->get_string().value_unsafe();
  } else if (is_array(*content)) {
    text = text_block_text(*content);
  } else {
    return std::nullopt;
  }
  if (!starts_with(text, kPrefix)) return std::nullopt;
  std::string_view rest = std::string_view(text).substr(kPrefix.size());
  if (rest.size() >= kSuffix.size() && ends_with(text, kSuffix)) rest.remove_suffix(kSuffix.size());
  rest = helpers::trim_ascii(rest);
  if (rest.empty()) return std::nullopt;
  return std::string(rest);
}

std::vector<std::string> question_texts(El questions) {
  std::vector<std::string> out;
  for_each_block(questions, [&](El q) {
    if (auto t = str_field(q, "question")) out.emplace_back(*t);
  });
  return out;
}

std::string thinking_text(El blocks) {
  std::string out;
  for_each_block(blocks, [&](El b) {
    if (!has_type(b, "thinking")) return;
    if (auto t = str_field(b, "thinking")) out += *t;
  });
  return out;
}

std::string text_block_text(El blocks) {
  std::string out;
  for_each_block(blocks, [&](El b) {
    if (!has_type(b, "text")) return;
    if (auto t = str_field(b, "text")) out += *t;
  });
  return out;
}

std::optional<Usage> usage_from_message(El line) {
  auto usage = field(line, "usage");
  if (!usage) {
    if (auto message = field(line, "message")) usage = field(*message, "usage");
  }
  if (!usage || !is_object(*usage)) return std::nullopt;
  auto count = [&](std::string_view key) -> uint64_t {
    auto v = field(*usage, key);
    return v ? as_u64(*v).value_or(0) : 0;
  };
  Usage out;
  out.input_tokens = count("input_tokens");
  out.cache_creation_input_tokens = count("cache_creation_input_tokens");
  out.cache_read_input_tokens = count("cache_read_input_tokens");
  out.output_tokens = count("output_tokens");
  if (auto ratio = field(*usage, "context_usage_ratio")) {
    double d;
    if (ratio->get_double().get(d) == simdjson::SUCCESS) out.used_ratio = d;
  }
  return out;
}

std::optional<std::string> first_tool_result_use_id(El content) {
  std::optional<std::string> out;
  for_each_block(content, [&](El b) {
    if (out || !has_type(b, "tool_result")) return;
    if (auto id = str_field(b, "tool_use_id")) out = std::string(*id);
  });
  return out;
}

std::optional<WorkflowToolResult> workflow_tool_result(El line) {
  auto result = field(line, "toolUseResult");
  if (!result) return std::nullopt;
  auto payload_text = str_field(*result, "payload");
  if (!payload_text) return std::nullopt;
  LineParser parser;  // the payload is a JSON text of its own
  auto payload = parser.parse(*payload_text);
  if (!payload || !is_object(*payload)) return std::nullopt;
  auto status = str_field(*payload, "status");
  auto run_id = str_field(*payload, "runId");
  auto dir = str_field(*payload, "transcriptDir");
  auto task_id = str_field(*payload, "taskId");
  if (!status || *status != "async_launched" || !run_id || run_id->size() < 3 ||
      !starts_with(*run_id, "wf_") || !dir || dir->empty() || !task_id || task_id->empty()) {
    return std::nullopt;
  }
  WorkflowToolResult out;
  out.run_id = *run_id;
  out.transcript_dir = *dir;
  out.task_id = *task_id;
  out.summary = std::string(str_field(*payload, "summary").value_or(""));
  // `line` belongs to the caller's parser, which this function never touched.
  auto content = content_of(line);
  if (!content || !is_array(*content)) return std::nullopt;
  std::optional<std::string> use_id;
  bool seen = false;
  for_each_block(*content, [&](El b) {
    if (seen || !has_type(b, "tool_result")) return;
    seen = true;
    auto id = str_field(b, "tool_use_id");
    if (id && !id->empty()) use_id = std::string(*id);
  });
  if (!use_id) return std::nullopt;
  out.tool_use_id = *use_id;
  return out;
}

}  // namespace detail

// ---- public readers over parsed values: each goes through the same line readers.

namespace {
template <class F>
auto with_element(const Json& value, F&& f) {
  detail::LineParser parser;
  auto el = parser.parse(detail::compact(value));
  return f(*el);  // our own compact text always parses
}
}  // namespace

bool is_real_user_message(const Json& line) {
  return with_element(line, [](detail::El e) { return detail::is_real_user_message(e); });
}
bool is_real_user_message_text(std::string_view line) {
  detail::LineParser parser;
  auto el = parser.parse(line);
  return el && detail::is_real_user_message(*el);
}
std::string user_content_text(const Json& blocks) {
  return with_element(blocks, [](detail::El e) { return detail::user_content_text(e); });
}
bool is_interrupt_marker(const Json& blocks) {
  return with_element(blocks, [](detail::El e) { return detail::is_interrupt_marker(e); });
}
bool has_text_or_image_block(const Json& blocks) {
  return with_element(blocks, [](detail::El e) { return detail::has_text_or_image_block(e); });
}
std::string tool_result_text(const Json* content) {
  if (content == nullptr) return {};
  return with_element(*content, [](detail::El e) { return detail::tool_result_text(e); });
}
std::optional<std::string> injected_coordinator_message(const Json& line) {
  return with_element(line, [](detail::El e) { return detail::injected_coordinator_message(e); });
}
std::optional<Usage> claude_usage_from_message(const Json& line) {
  return with_element(line, [](detail::El e) { return detail::usage_from_message(e); });
}
std::optional<WorkflowToolResult> parse_workflow_tool_result(const Json& line) {
  return with_element(line, [](detail::El e) { return detail::workflow_tool_result(e); });
}
std::optional<std::string> find_tool_result_use_id(const Json& content) {
  return with_element(content, [](detail::El e) { return detail::first_tool_result_use_id(e); });
}

std::optional<std::pair<std::string, std::string>> parse_send_message_tool_input(
    std::string_view tool_name, const Json& input) {
  if (tool_name != "SendMessage" || !input.is_object()) return std::nullopt;
  auto to = input.find("to");
  auto message = input.find("message");
  if (to == input.end() || !to->is_string() || to->get_ref<const std::string&>() != "main") return std::nullopt;
  if (message == input.end() || !message->is_string()) return std::nullopt;
  auto summary = input.find("summary");
  std::string summary_text =
      summary != input.end() && summary->is_string() ? summary->get<std::string>() : std::string();
  return std::make_pair(message->get<std::string>(), summary_text);
}

std::optional<std::string> send_message_tool_target(std::string_view tool_name, const Json& input) {
  if (tool_name != "SendMessage" || !input.is_object()) return std::nullopt;
  auto to = input.find("to");
  if (to == input.end() || !to->is_string()) return std::nullopt;
  const auto& s = to->get_ref<const std::string&>();
  if (s.empty() || s == "main") return std::nullopt;
  return s;
}

}  // namespace tw::session
