// A provider's Chat Completions answer turned back into what Codex reads: the streamed
// chunks into Responses events (items added, filled by deltas, closed, then the completed
// response), the whole answer into one response object, and the usage of both.
#include <limits>

#include "base/json/limited.h"
#include "drivers/codex/relay/convert/convert.h"

namespace tw::codex::relay {

namespace {

const Json* member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

const std::string* non_empty_str(const Json& obj, std::string_view key) {
  const Json* v = member(obj, key);
  if (!v || !v->is_string() || v->get_ref<const std::string&>().empty()) return nullptr;
  return v->get_ptr<const std::string*>();
}

std::string str_or_empty(const Json& obj, std::string_view key) {
  const Json* v = member(obj, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

// A whole number that fits int64 (a count must also not be negative).
std::optional<int64_t> integer(const Json* v) {
  if (!v) return std::nullopt;
  if (v->is_number_integer()) return v->get<int64_t>();
  if (v->is_number_unsigned()) {
    uint64_t u = v->get<uint64_t>();
    if (u > uint64_t(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return int64_t(u);
  }
  return std::nullopt;
}

std::optional<int64_t> count(const Json& obj, std::string_view key) {
  auto v = integer(member(obj, key));
  if (v && *v < 0) return std::nullopt;
  return v;
}

std::optional<int64_t> nested_count(const Json& obj, std::string_view outer,
                                    std::string_view inner) {
  const Json* o = member(obj, outer);
  return o ? count(*o, inner) : std::nullopt;
}

std::string dump(const Json& j) {
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Json output_text_part(const std::string& text) {
  return Json{{"type", "output_text"},
              {"text", text},
              {"annotations", Json::array()},
              {"logprobs", Json::array()}};
}

Json reasoning_item(const std::string& id, const std::string& text) {
  return Json{{"id", id},
              {"type", "reasoning"},
              {"status", "completed"},
              {"summary", Json::array({Json{{"type", "summary_text"}, {"text", text}}})}};
}

Json message_item(const std::string& id, const std::string& text) {
  return Json{{"id", id},
              {"type", "message"},
              {"status", "completed"},
              {"role", "assistant"},
              {"content", Json::array({output_text_part(text)})}};
}

// ---------------------------------------------------------------------------------------
// Stream

class Emitter {
 public:
  Emitter(ChatStreamState& s, std::vector<std::string>& out) : s_(s), out_(out) {}

  void emit(const char* type, Json event) {
    event["type"] = type;
    event["sequence_number"] = ++s_.sequence_counter;
    std::string text = "event: ";
    text += type;
    text += "\ndata: ";
    text += dump(event);
    text += "\n\n";
    out_.push_back(std::move(text));
  }

 private:
  ChatStreamState& s_;
  std::vector<std::string>& out_;
};

int64_t message_index(const ChatStreamState& s) {
  return s.reasoning_seen ? 1 : 0;
}

int64_t tool_index(const ChatStreamState& s, int64_t k) {
  return k + (s.message_item_id.empty() ? 0 : 1) + (s.reasoning_seen ? 1 : 0);
}

bool is_custom(const ChatStreamState& s, const std::string& name) {
  return s.tool_map.custom_tools.count(name) != 0;
}

Json announced_item(const ChatStreamState& s, const StreamToolCall& c) {
  if (is_custom(s, c.name)) {
    return custom_tool_call_item(c.call_id, custom_tool_name(s.tool_map, c.name), "",
                                 "in_progress");
  }
  if (auto origin = function_origin(s.tool_map, c.name)) {
    return function_call_item(c.call_id, origin->name, origin->ns, "", "in_progress");
  }
  return function_call_item(c.call_id, c.name, "", "", "in_progress");
}

void close_reasoning_item(ChatStreamState& s, Emitter& e) {
  if (!s.reasoning_open) return;
  e.emit("response.reasoning_summary_text.done", Json{{"item_id", s.reasoning_item_id},
                                                      {"output_index", 0},
                                                      {"summary_index", 0},
                                                      {"text", s.reasoning_text}});
  e.emit("response.reasoning_summary_part.done",
         Json{{"item_id", s.reasoning_item_id},
              {"output_index", 0},
              {"summary_index", 0},
              {"part", Json{{"type", "summary_text"}, {"text", s.reasoning_text}}}});
  e.emit(
      "response.output_item.done",
      Json{{"output_index", 0}, {"item", reasoning_item(s.reasoning_item_id, s.reasoning_text)}});
  s.reasoning_open = false;
}

void close_message_item(ChatStreamState& s, Emitter& e) {
  if (!s.message_open) return;
  int64_t m = message_index(s);
  e.emit("response.output_text.done", Json{{"item_id", s.message_item_id},
                                           {"output_index", m},
                                           {"content_index", 0},
                                           {"text", s.message_text},
                                           {"logprobs", Json::array()}});
  e.emit("response.content_part.done", Json{{"item_id", s.message_item_id},
                                            {"output_index", m},
                                            {"content_index", 0},
                                            {"part", output_text_part(s.message_text)}});
  e.emit("response.output_item.done",
         Json{{"output_index", m}, {"item", message_item(s.message_item_id, s.message_text)}});
  s.message_open = false;
}

Json completed_tool_item(const ChatStreamState& s, const StreamToolCall& c) {
  std::string args = c.arguments.empty() ? "{}" : c.arguments;
  return relay_tool_call_item(s.tool_map, c.call_id, c.name, args, "completed");
}

void close_tool_call_items(ChatStreamState& s, Emitter& e) {
  if (!s.tool_calls_pending || s.tool_calls.empty()) return;
  for (const auto& [k, c] : s.tool_calls) {
    int64_t t = tool_index(s, k);
    std::string args = c.arguments.empty() ? "{}" : c.arguments;
    Json item = completed_tool_item(s, c);
    if (is_custom(s, c.name)) {
      e.emit("response.custom_tool_call_input.delta", Json{{"item_id", "ctc_" + c.call_id},
                                                           {"call_id", c.call_id},
                                                           {"output_index", t},
                                                           {"delta", item["input"]}});
    } else {
      e.emit("response.function_call_arguments.done",
             Json{{"item_id", "fc_" + c.call_id}, {"output_index", t}, {"arguments", args}});
    }
    e.emit("response.output_item.done", Json{{"output_index", t}, {"item", std::move(item)}});
  }
  s.tool_calls_pending = false;
}

void announce_tool_call_item(ChatStreamState& s, Emitter& e, int64_t k) {
  auto it = s.tool_calls.find(k);
  if (it == s.tool_calls.end()) return;
  StreamToolCall& c = it->second;
  if (c.announced || c.call_id.empty() || c.name.empty()) return;
  if (!s.tool_map.has_custom_tools && !s.tool_map.has_namespaced_functions) return;
  c.announced = true;
  e.emit("response.output_item.added",
         Json{{"output_index", tool_index(s, k)}, {"item", announced_item(s, c)}});
}

int64_t tool_call_index(const Json& el) {
  const Json* v = member(el, "index");
  if (!v) return 0;
  if (v->is_number_integer()) return v->get<int64_t>();
  if (v->is_number_unsigned()) {
    uint64_t u = v->get<uint64_t>();
    return u > uint64_t(std::numeric_limits<int64_t>::max()) ? 0 : int64_t(u);
  }
  return 0;
}

void tool_call_steps(ChatStreamState& s, Emitter& e, const Json& el) {
  int64_t k = tool_call_index(el);
  close_reasoning_item(s, e);
  close_message_item(s, e);
  StreamToolCall& c = s.tool_calls[k];
  if (const std::string* id = non_empty_str(el, "id")) {
    s.tool_calls_pending = true;
    // Providers that repeat the id in every fragment announce the call once.
    bool same = c.call_id == *id && c.announced;
    c.call_id = *id;
    if (!s.tool_map.has_custom_tools && !s.tool_map.has_namespaced_functions && !same) {
      e.emit("response.output_item.added",
             Json{{"output_index", tool_index(s, k)},
                  {"item", function_call_item(*id, "", "", "", "in_progress")}});
      c.announced = true;
    }
  }
  const Json* fn = member(el, "function");
  if (!fn) return;
  if (const std::string* name = non_empty_str(*fn, "name")) c.name = *name;
  announce_tool_call_item(s, e, k);
  if (const std::string* args = non_empty_str(*fn, "arguments")) {
    bool custom = is_custom(s, c.name);
    c.arguments += *args;
    announce_tool_call_item(s, e, k);
    if (!custom) {
      e.emit("response.function_call_arguments.delta", Json{{"item_id", "fc_" + c.call_id},
                                                            {"output_index", tool_index(s, k)},
                                                            {"delta", *args}});
    }
  }
}

Json response_object(const ChatStreamState& s, const char* status) {
  return Json{{"id", s.response_id},
              {"object", "response"},
              {"created_at", s.created_at},
              {"status", status}};
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Usage

void accumulate_chat_usage(const Json& usage, UsageCounters& c) {
  if (auto v = count(usage, "prompt_tokens")) c.input = *v, c.input_includes_cache = true;
  if (auto v = count(usage, "completion_tokens")) c.output = *v;
  if (auto v = count(usage, "total_tokens")) c.total = *v;
  if (auto v = nested_count(usage, "prompt_tokens_details", "cached_tokens"))
    c.cached = *v, c.has_cache_info = true;
  if (auto v = nested_count(usage, "completion_tokens_details", "reasoning_tokens"))
    c.reasoning = *v;
  if (auto v = count(usage, "prompt_cache_hit_tokens")) c.cached = *v, c.has_cache_info = true;
  if (auto v = count(usage, "input_tokens")) c.input = *v, c.input_includes_cache = false;
  if (auto v = count(usage, "output_tokens")) c.output = *v;
  if (auto v = count(usage, "cache_read_input_tokens"))
    c.cached = *v, c.has_cache_info = true, c.anthropic_cache = true;
  if (auto v = count(usage, "cache_creation_input_tokens"))
    c.cache_creation = *v, c.anthropic_cache = true;
  if (auto v = count(usage, "cache_creation_5m_input_tokens"))
    c.cache_creation_5m = *v, c.anthropic_cache = true;
  if (auto v = count(usage, "cache_creation_1h_input_tokens"))
    c.cache_creation_1h = *v, c.anthropic_cache = true;
}

Json responses_usage(const UsageCounters& c, size_t reasoning_text_bytes) {
  int64_t creation =
      c.cache_creation > 0 ? c.cache_creation : c.cache_creation_5m + c.cache_creation_1h;
  int64_t input = c.input;
  if (c.input_includes_cache && c.cached + creation > 0) {
    input = c.input - c.cached - creation;
    if (input < 0) input = 0;
  }
  int64_t total = c.total != 0 && creation <= 0 && c.cached <= 0
                      ? c.total
                      : input + c.cached + c.output + creation;
  int64_t reasoning = c.reasoning;
  if (reasoning == 0 && reasoning_text_bytes > 0) reasoning = int64_t(reasoning_text_bytes / 4);
  Json u{{"input_tokens", input}, {"output_tokens", c.output}, {"total_tokens", total}};
  if (c.has_cache_info && !c.anthropic_cache && c.cached > 0)
    u["input_tokens_details"] = Json{{"cached_tokens", c.cached}};
  if (reasoning > 0) u["output_tokens_details"] = Json{{"reasoning_tokens", reasoning}};
  if (c.cache_creation > 0) u["cache_creation_input_tokens"] = c.cache_creation;
  if (c.cache_creation_5m > 0) u["cache_creation_5m_input_tokens"] = c.cache_creation_5m;
  if (c.cache_creation_1h > 0) u["cache_creation_1h_input_tokens"] = c.cache_creation_1h;
  if (c.anthropic_cache && c.cached > 0) u["cache_read_input_tokens"] = c.cached;
  return u;
}

void copy_request_echo_fields(const Json& body, Json& response) {
  for (const char* key : {"instructions", "model", "previous_response_id"}) {
    const Json* v = member(body, key);
    if (v && v->is_string()) response[key] = *v;
  }
  for (const char* key : {"reasoning", "tool_choice", "tools", "metadata", "temperature", "top_p",
                          "max_output_tokens", "parallel_tool_calls"}) {
    if (const Json* v = member(body, key)) response[key] = *v;
  }
}

Json request_echo_subset(const Json& body) {
  Json out = Json::object();
  for (const char* key :
       {"instructions", "model", "previous_response_id", "reasoning", "tool_choice", "tools",
        "metadata", "temperature", "top_p", "max_output_tokens", "parallel_tool_calls"}) {
    if (const Json* v = member(body, key)) out[key] = *v;
  }
  return out;
}

// ---------------------------------------------------------------------------------------
// Whole answer

Json chat_completion_to_response(const Json& answer, const Json& request_body,
                                 const RelayToolMap& map) {
  std::string id = "resp_nonstream";
  if (const std::string* v = non_empty_str(answer, "id")) id = *v;
  int64_t created = integer(member(answer, "created")).value_or(0);
  Json r{{"id", id},
         {"object", "response"},
         {"created_at", created},
         {"status", "completed"},
         {"background", false},
         {"error", nullptr},
         {"incomplete_details", nullptr}};
  copy_request_echo_fields(request_body, r);
  std::string reasoning, content;
  Json calls = Json::array();
  if (const Json* choices = member(answer, "choices"); choices && choices->is_array()) {
    for (const Json& choice : *choices) {
      const Json* msg = member(choice, "message");
      if (!msg) continue;
      if (const Json* v = member(*msg, "reasoning_content"); v && v->is_string())
        reasoning += v->get_ref<const std::string&>();
      if (const Json* v = member(*msg, "content"); v && v->is_string())
        content += v->get_ref<const std::string&>();
      const Json* tcs = member(*msg, "tool_calls");
      if (!tcs || !tcs->is_array()) continue;
      for (const Json& tc : *tcs) {
        static const Json kNull;
        const Json* fn = member(tc, "function");
        const Json& f = fn ? *fn : kNull;
        const std::string* args = non_empty_str(f, "arguments");
        // Classified as the stream classifies: a whole answer names the same tools.
        calls.push_back(relay_tool_call_item(map, str_or_empty(tc, "id"), str_or_empty(f, "name"),
                                             args ? *args : std::string("{}"), "completed"));
      }
    }
  }
  Json output = Json::array();
  if (!reasoning.empty()) output.push_back(reasoning_item("rs_" + id + "_0", reasoning));
  if (!content.empty())
    output.push_back(message_item("msg_" + id + "_" + std::to_string(output.size()), content));
  for (Json& c : calls) output.push_back(std::move(c));
  if (!output.empty()) r["output"] = std::move(output);
  if (!answer.is_object() || !answer.contains("usage")) {
    r["usage"] = Json{{"input_tokens", 0},
                      {"input_tokens_details", Json{{"cached_tokens", 0}}},
                      {"output_tokens", 0},
                      {"output_tokens_details", Json::object()},
                      {"total_tokens", 0}};
  } else {
    UsageCounters counters;
    accumulate_chat_usage(answer["usage"], counters);
    r["usage"] = responses_usage(counters, reasoning.size());
  }
  return r;
}

// ---------------------------------------------------------------------------------------
// Stream

ChatStreamState new_chat_stream_state(std::string default_response_id, Json request_body,
                                      RelayToolMap tool_map) {
  ChatStreamState s;
  s.default_response_id = std::move(default_response_id);
  s.request_body = std::move(request_body);
  s.tool_map = std::move(tool_map);
  return s;
}

std::vector<std::string> chat_chunk_to_responses_events(ChatStreamState& s,
                                                        std::string_view payload) {
  std::vector<std::string> out;
  Json chunk = tw::json::parse_limited<Json>(payload, false);
  if (chunk.is_discarded()) return out;
  Emitter e(s, out);
  if (!s.started) {
    s.started = true;
    const std::string* id = non_empty_str(chunk, "id");
    s.response_id = id ? *id : s.default_response_id;
    s.created_at = 0;
    Json created = response_object(s, "in_progress");
    created["background"] = false;
    created["error"] = nullptr;
    created["instructions"] = "";
    e.emit("response.created", Json{{"response", std::move(created)}});
    e.emit("response.in_progress", Json{{"response", response_object(s, "in_progress")}});
  }
  const Json* choices = member(chunk, "choices");
  if (!choices || !choices->is_array()) return out;
  for (const Json& choice : *choices) {
    const Json* delta = member(choice, "delta");
    if (!delta) continue;
    if (const std::string* r = non_empty_str(*delta, "reasoning_content")) {
      if (!s.reasoning_open) {
        s.reasoning_open = true;
        s.reasoning_text.clear();
        s.reasoning_item_id = "rs_" + s.response_id + "_0";
        e.emit("response.output_item.added", Json{{"output_index", 0},
                                                  {"item", Json{{"id", s.reasoning_item_id},
                                                                {"type", "reasoning"},
                                                                {"status", "in_progress"},
                                                                {"summary", Json::array()}}}});
        e.emit("response.reasoning_summary_part.added",
               Json{{"item_id", s.reasoning_item_id},
                    {"output_index", 0},
                    {"summary_index", 0},
                    {"part", Json{{"type", "summary_text"}, {"text", ""}}}});
        s.reasoning_seen = true;
      }
      s.reasoning_text += *r;
      e.emit("response.reasoning_summary_text.delta", Json{{"item_id", s.reasoning_item_id},
                                                           {"output_index", 0},
                                                           {"summary_index", 0},
                                                           {"delta", *r}});
    }
    if (const std::string* c = non_empty_str(*delta, "content")) {
      close_reasoning_item(s, e);
      if (!s.message_open) {
        s.message_open = true;
        int64_t n = s.reasoning_seen ? 1 : 0;
        s.message_item_id = "msg_" + s.response_id + "_" + std::to_string(n);
        e.emit("response.output_item.added", Json{{"output_index", n},
                                                  {"item", Json{{"id", s.message_item_id},
                                                                {"type", "message"},
                                                                {"status", "in_progress"},
                                                                {"content", Json::array()},
                                                                {"role", "assistant"}}}});
        e.emit("response.content_part.added", Json{{"item_id", s.message_item_id},
                                                   {"output_index", n},
                                                   {"content_index", 0},
                                                   {"part", output_text_part("")}});
      }
      s.message_text += *c;
      e.emit("response.output_text.delta", Json{{"item_id", s.message_item_id},
                                                {"output_index", message_index(s)},
                                                {"content_index", 0},
                                                {"delta", *c},
                                                {"logprobs", Json::array()}});
    }
    if (const Json* tcs = member(*delta, "tool_calls"); tcs && tcs->is_array()) {
      for (const Json& el : *tcs) tool_call_steps(s, e, el);
    }
    if (const std::string* finish = non_empty_str(choice, "finish_reason");
        finish && *finish != "null") {
      s.finish_reason_seen = true;
      close_reasoning_item(s, e);
      close_message_item(s, e);
      close_tool_call_items(s, e);
    }
  }
  if (chunk.contains("usage")) accumulate_chat_usage(chunk["usage"], s.usage);
  return out;
}

std::vector<std::string> finish_responses_stream(ChatStreamState& s) {
  std::vector<std::string> out;
  Emitter e(s, out);
  close_reasoning_item(s, e);
  close_message_item(s, e);
  close_tool_call_items(s, e);
  Json r = response_object(s, "completed");
  r["background"] = false;
  r["error"] = nullptr;
  copy_request_echo_fields(s.request_body, r);
  Json output = Json::array();
  if (!s.reasoning_text.empty() || s.reasoning_seen)
    output.push_back(reasoning_item(s.reasoning_item_id, s.reasoning_text));
  if (!s.message_text.empty() || !s.message_item_id.empty())
    output.push_back(message_item(s.message_item_id, s.message_text));
  for (const auto& [k, c] : s.tool_calls) output.push_back(completed_tool_item(s, c));
  if (!output.empty()) r["output"] = std::move(output);
  r["usage"] = responses_usage(s.usage, s.reasoning_text.size());
  e.emit("response.completed", Json{{"response", std::move(r)}});
  return out;
}

std::string failed_responses_event(ChatStreamState& s, std::string_view message, bool final) {
  std::vector<std::string> out;
  Emitter e(s, out);
  Json r = response_object(s, "failed");
  // Codex 0.177.3 retries a failure whatever its code, except a few codes it ends the turn
  // on; of those, invalid_prompt is the one whose message it shows unchanged.
  r["error"] = Json{{"code", final ? Json("invalid_prompt") : Json(nullptr)}, {"message", std::string(message)}};
  e.emit("response.failed", Json{{"response", std::move(r)}});
  return std::move(out.front());
}

}  // namespace tw::codex::relay
