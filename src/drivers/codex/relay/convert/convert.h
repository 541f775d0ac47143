// The relay's conversions between Codex's Responses API and a provider's Chat
// Completions API: the request records, the request and tool conversion, the tool map
// that turns a provider's calls back into Codex's own tools, the streamed event
// conversion and the whole-answer conversion with its usage mapping. Pure functions: none
// of them fails on content, and every value returned is owned by the caller.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tw::codex::relay {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// ---------------------------------------------------------------------------------------
// Request records

struct ResponsesRequest {
  std::string model;
  std::optional<std::string> instructions;
  Json input;  // null when absent
  bool stream = false;
  std::optional<Json> tools;
  std::optional<Json> tool_choice;
  std::optional<bool> parallel_tool_calls;
  std::optional<Json> reasoning;
  std::optional<uint64_t> max_output_tokens;
  std::optional<double> temperature;
  std::optional<double> top_p;
};

// Throws std::invalid_argument with the reason when the body is not a Responses request.
// The rvalue form moves `input` out of the body instead of copying it.
ResponsesRequest read_responses_request(const Json& body);
ResponsesRequest read_responses_request(Json&& body);

struct ChatCompletionsRequest {
  std::string model;
  std::vector<Json> messages;
  bool stream = false;
  std::optional<Json> stream_options;
  std::optional<Json> tools;
  std::optional<Json> tool_choice;
  std::optional<bool> parallel_tool_calls;
  std::optional<std::string> reasoning_effort;
  std::optional<uint64_t> max_tokens;
  std::optional<double> temperature;
  std::optional<double> top_p;
};

// One compact JSON object, members in the order of the record; unset members left out.
std::string write_chat_request(const ChatCompletionsRequest& req);

// ---------------------------------------------------------------------------------------
// Tool map

struct RelayCustomTool {
  std::string codex_tool_name;
  bool is_apply_patch = false;
  bool operator==(const RelayCustomTool&) const = default;
};

struct RelayFunctionOrigin {
  std::string ns;  // empty for a top-level function
  std::string name;
  bool operator==(const RelayFunctionOrigin&) const = default;
};

struct RelayToolMap {
  std::map<std::string, RelayCustomTool, std::less<>> custom_tools;
  std::map<std::string, RelayFunctionOrigin, std::less<>> namespaced_functions;
  bool has_custom_tools = false;
  bool has_namespaced_functions = false;
};

// ---------------------------------------------------------------------------------------
// Request conversion

ChatCompletionsRequest responses_to_chat_request(const ResponsesRequest& req);
std::optional<Json> responses_input_to_messages(const Json& item);
std::optional<Json> chat_function_tool(const Json& tool);
std::string join_tool_namespace(std::string_view ns, std::string_view name);
struct FunctionToolParts {
  std::string name;
  std::string description;
  Json parameters;
};
FunctionToolParts function_tool_parts(const Json& tool);
std::string value_to_text(const Json* value);
Json image_part(std::string_view url, std::string_view detail);
// The four passes over the messages (reasoning attachment, call merging, result
// reordering, unpaired results), in place.
void normalize_chat_messages(std::vector<Json>& messages);

// The chat request and tool map for one Codex request: the conversion above, then the
// tools of codex_tools_to_chat_tools in place of the chat request's own when the request
// carries tools.
struct RelayChatRequest {
  ChatCompletionsRequest chat;
  RelayToolMap tool_map;
};
RelayChatRequest build_relay_chat_request(const ResponsesRequest& req);

// ---------------------------------------------------------------------------------------
// Tool conversion

std::vector<Json> codex_tools_to_chat_tools(const Json& tools, RelayToolMap& map);
Json freeform_chat_tool(std::string_view name, std::string_view description);
Json make_chat_function_tool(std::string_view name, std::string_view description, Json parameters);
Json update_hunks_schema();
struct ChatCall {
  std::string name;
  std::string arguments;
};
ChatCall custom_call_to_chat_call(std::string_view name, std::string_view text);

// ---------------------------------------------------------------------------------------
// Tool-call items

std::string custom_tool_name(const RelayToolMap& map, std::string_view chat_name);
std::optional<RelayFunctionOrigin> function_origin(const RelayToolMap& map,
                                                   std::string_view chat_name);
std::string custom_tool_input(const RelayToolMap& map, std::string_view chat_name,
                              const Json& arguments);
Json function_call_item(std::string_view call_id, std::string_view name, std::string_view ns,
                        std::string_view arguments, std::string_view status);
Json custom_tool_call_item(std::string_view call_id, std::string_view name, std::string_view input,
                           std::string_view status);
// The item of one provider call as Codex declared the tool: a custom tool call (patch
// text for the structured patch tools) or a function call with its namespace split off.
Json relay_tool_call_item(const RelayToolMap& map, std::string_view call_id,
                          std::string_view chat_name, std::string_view arguments,
                          std::string_view status);

// ---------------------------------------------------------------------------------------
// Usage

struct UsageCounters {
  int64_t input = 0, output = 0, total = 0, cached = 0, reasoning = 0;
  int64_t cache_creation = 0, cache_creation_5m = 0, cache_creation_1h = 0;
  bool input_includes_cache = false;
  bool has_cache_info = false;
  bool anthropic_cache = false;
};
void accumulate_chat_usage(const Json& usage, UsageCounters& counters);
Json responses_usage(const UsageCounters& counters, size_t reasoning_text_bytes);
void copy_request_echo_fields(const Json& request_body, Json& response);
// The members copy_request_echo_fields reads, taken out of a request body, so a request
// whose history is large need not be kept whole for the answer.
Json request_echo_subset(const Json& request_body);

// ---------------------------------------------------------------------------------------
// Whole answer

Json chat_completion_to_response(const Json& answer, const Json& request_body,
                                 const RelayToolMap& map);

// ---------------------------------------------------------------------------------------
// Streamed answer

struct StreamToolCall {
  std::string call_id;
  std::string name;
  std::string arguments;
  bool announced = false;
};

struct ChatStreamState {
  std::string response_id;
  std::string default_response_id;
  std::string message_item_id;
  std::string message_text;
  std::string reasoning_item_id;
  std::string reasoning_text;
  RelayToolMap tool_map;
  UsageCounters usage;
  Json request_body;
  uint64_t sequence_counter = 0;
  int64_t created_at = 0;
  std::map<int64_t, StreamToolCall> tool_calls;
  bool started = false;
  bool message_open = false;
  bool reasoning_seen = false;
  bool reasoning_open = false;
  bool tool_calls_pending = false;
  // A choice reported why it ended: the provider finished its answer.
  bool finish_reason_seen = false;
};

ChatStreamState new_chat_stream_state(std::string default_response_id, Json request_body,
                                      RelayToolMap tool_map);
// Each text is one complete server-sent event block ("event: …\ndata: …\n\n").
std::vector<std::string> chat_chunk_to_responses_events(ChatStreamState& state,
                                                        std::string_view payload);
std::vector<std::string> finish_responses_stream(ChatStreamState& state);
// The end of a stream the provider did not finish (cut, silent, not an event stream): one
// "response.failed" whose error carries `message`. Codex retries a failure unless it is
// final; a final one is shown as it is and the turn ends.
std::string failed_responses_event(ChatStreamState& state, std::string_view message, bool final);

}  // namespace tw::codex::relay
