// Codex's Responses request read into its record, and turned into the Chat Completions
// request a provider accepts: instructions and conversation items become chat messages
// (tool calls in assistant messages, their results right after them, reasoning carried in
// reasoning_content), effort and sampling settings are copied.
#include <cmath>
#include <limits>
#include <list>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

#include "drivers/codex/relay/convert/convert.h"

namespace tw::codex::relay {

namespace {

const Json* member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it == obj.end()) return nullptr;
  return &*it;
}

const Json* present(const Json& obj, std::string_view key) {
  const Json* v = member(obj, key);
  return v && !v->is_null() ? v : nullptr;
}

std::string str_or_empty(const Json& obj, std::string_view key) {
  const Json* v = member(obj, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

const std::string* str_ptr(const Json& obj, std::string_view key) {
  const Json* v = member(obj, key);
  return v && v->is_string() ? v->get_ptr<const std::string*>() : nullptr;
}

std::optional<double> read_number(const Json& body, std::string_view key) {
  const Json* v = present(body, key);
  if (!v) return std::nullopt;
  if (!v->is_number()) throw std::invalid_argument(std::string(key) + ": expected a number");
  return v->get<double>();
}

std::optional<bool> read_bool(const Json& body, std::string_view key) {
  const Json* v = present(body, key);
  if (!v) return std::nullopt;
  if (!v->is_boolean()) throw std::invalid_argument(std::string(key) + ": expected a boolean");
  return v->get<bool>();
}

template <class Body>
ResponsesRequest read_request(Body&& body) {
  if (!body.is_object()) throw std::invalid_argument("expected an object");
  ResponsesRequest r;
  const Json* model = member(body, "model");
  if (!model) throw std::invalid_argument("missing field `model`");
  if (!model->is_string()) throw std::invalid_argument("model: expected a string");
  r.model = model->template get<std::string>();
  if (const Json* v = present(body, "instructions")) {
    if (!v->is_string()) throw std::invalid_argument("instructions: expected a string");
    r.instructions = v->template get<std::string>();
  }
  if (const Json* v = member(body, "stream")) {
    if (!v->is_boolean()) throw std::invalid_argument("stream: expected a boolean");
    r.stream = v->template get<bool>();
  }
  r.parallel_tool_calls = read_bool(body, "parallel_tool_calls");
  if (const Json* v = present(body, "max_output_tokens")) {
    if (!v->is_number_unsigned() && !(v->is_number_integer() && v->template get<int64_t>() >= 0)) {
      throw std::invalid_argument("max_output_tokens: expected an unsigned integer");
    }
    r.max_output_tokens = v->template get<uint64_t>();
  }
  r.temperature = read_number(body, "temperature");
  r.top_p = read_number(body, "top_p");
  if (const Json* v = present(body, "tools")) r.tools = *v;
  if (const Json* v = present(body, "tool_choice")) r.tool_choice = *v;
  if (const Json* v = present(body, "reasoning")) r.reasoning = *v;
  if (auto it = body.find("input"); it != body.end()) {
    if constexpr (std::is_rvalue_reference_v<Body&&>) {
      r.input = std::move(*it);
    } else {
      r.input = *it;
    }
  }
  return r;
}

std::string effort_of(const std::string& effort) {
  if (effort == "minimal" || effort == "low") return "low";
  if (effort == "medium" || effort == "high" || effort == "xhigh" || effort == "none" ||
      effort == "auto")
    return effort;
  return "auto";
}

std::string message_role(const Json& item) {
  std::string role = str_or_empty(item, "role");
  if (role.empty()) return "user";
  if (role == "developer") return "system";
  return role;
}

std::optional<Json> image_of(const Json& part) {
  std::string detail = str_or_empty(part, "detail");
  const Json* url = member(part, "image_url");
  if (url && url->is_string() && !url->get_ref<const std::string&>().empty()) {
    return image_part(url->get_ref<const std::string&>(), detail);
  }
  if (url && url->is_object()) {
    const std::string* u = str_ptr(*url, "url");
    if (!u || u->empty()) return std::nullopt;
    Json copy = *url;
    if (!copy.contains("detail") && !detail.empty()) copy["detail"] = detail;
    return Json{{"type", "image_url"}, {"image_url", std::move(copy)}};
  }
  const Json* source = member(part, "source");
  if (!source || !source->is_object()) return std::nullopt;
  std::string type = str_or_empty(*source, "type");
  if (type == "url") {
    std::string u = str_or_empty(*source, "url");
    if (!u.empty()) return image_part(u, detail);
  } else if (type == "base64") {
    std::string media = str_or_empty(*source, "media_type");
    std::string data = str_or_empty(*source, "data");
    if (!media.empty() && !data.empty())
      return image_part("data:" + media + ";base64," + data, detail);
  }
  return std::nullopt;
}

Json message_content(const Json& item) {
  const Json* content = member(item, "content");
  if (!content) return "";
  if (content->is_string()) return *content;
  if (!content->is_array()) return "";
  std::string text;
  Json parts = Json::array();
  bool has_image = false;
  for (const Json& part : *content) {
    std::string type = str_or_empty(part, "type");
    if (type.empty()) type = "input_text";
    if (type == "text" || type == "input_text" || type == "output_text") {
      std::string t = str_or_empty(part, "text");
      if (!text.empty()) text += '\n';
      text += t;
      if (!t.empty()) parts.push_back(Json{{"type", "text"}, {"text", t}});
    } else if (type == "image_url" || type == "input_image") {
      if (auto img = image_of(part)) {
        parts.push_back(std::move(*img));
        has_image = true;
      }
    }
  }
  if (has_image) return parts;
  return text;
}

std::string reasoning_item_text(const Json* v) {
  if (!v) return {};
  if (v->is_string()) return v->get<std::string>();
  if (!v->is_array()) return {};
  std::string out;
  bool first = true;
  for (const Json& el : *v) {
    const std::string* t = str_ptr(el, "text");
    if (!t || t->empty()) continue;
    if (!first) out += '\n';
    out += *t;
    first = false;
  }
  return out;
}

Json tool_call_message(std::string id, std::string name, std::string arguments) {
  return Json{
      {"role", "assistant"},
      {"tool_calls", Json::array({Json{{"id", std::move(id)},
                                       {"type", "function"},
                                       {"function", Json{{"name", std::move(name)},
                                                         {"arguments", std::move(arguments)}}}}})}};
}

Json normalized_parameters(const Json* params) {
  Json p = params && params->is_object() && !params->empty() ? *params : Json::object();
  if (!p.contains("type")) p["type"] = "object";
  if (!p.contains("properties")) p["properties"] = Json::object();
  if (!p.contains("required")) p["required"] = Json::array();
  return p;
}

bool is_role(const Json& m, std::string_view role) {
  const std::string* r = str_ptr(m, "role");
  return r && *r == role;
}

bool non_empty_string(const Json* v) {
  return v && v->is_string() && !v->get_ref<const std::string&>().empty();
}

// Non-empty string ids of an assistant message's tool_calls.
std::vector<std::string> call_ids(const Json& m) {
  std::vector<std::string> out;
  if (!is_role(m, "assistant")) return out;
  const Json* calls = member(m, "tool_calls");
  if (!calls || !calls->is_array()) return out;
  for (const Json& c : *calls) {
    if (const std::string* id = str_ptr(c, "id"); id && !id->empty()) out.push_back(*id);
  }
  return out;
}

Json reasoning_carrier(std::string text) {
  return Json{{"role", "assistant"}, {"content", ""}, {"reasoning_content", std::move(text)}};
}

void attach_reasoning(std::vector<Json>& messages) {
  std::vector<Json> out;
  out.reserve(messages.size());
  std::string pending;
  bool has_pending = false;
  for (Json& m : messages) {
    bool assistant = is_role(m, "assistant");
    if (assistant && !m.contains("tool_calls") && !non_empty_string(member(m, "content")) &&
        non_empty_string(member(m, "reasoning_content"))) {
      if (has_pending) pending += '\n';
      pending += m["reasoning_content"].get_ref<const std::string&>();
      has_pending = true;
      continue;
    }
    if (has_pending) {
      if (assistant) {
        m["reasoning_content"] = std::move(pending);
      } else {
        out.push_back(reasoning_carrier(std::move(pending)));
      }
      pending.clear();
      has_pending = false;
    }
    out.push_back(std::move(m));
  }
  if (has_pending) out.push_back(reasoning_carrier(std::move(pending)));
  messages = std::move(out);
}

void merge_calls(std::vector<Json>& messages) {
  std::vector<Json> out;
  out.reserve(messages.size());
  // The ids of the last kept message's calls, kept beside it so a long run of merges
  // stays linear.
  std::unordered_set<std::string> ids;
  for (Json& m : messages) {
    const Json* calls = member(m, "tool_calls");
    bool has_calls_array = is_role(m, "assistant") && calls && calls->is_array();
    if (has_calls_array && !calls->empty() && !out.empty() && is_role(out.back(), "assistant")) {
      const Json* prev_calls = member(out.back(), "tool_calls");
      if (prev_calls && prev_calls->is_array()) {
        Json& target = out.back()["tool_calls"];
        for (const Json& c : *calls) {
          const std::string* id = str_ptr(c, "id");
          if (!id || id->empty() || ids.count(*id)) continue;
          ids.insert(*id);
          target.push_back(c);
        }
        continue;
      }
    }
    ids.clear();
    if (has_calls_array) {
      for (auto& id : call_ids(m)) ids.insert(std::move(id));
    }
    out.push_back(std::move(m));
  }
  messages = std::move(out);
}

// Results are moved up to their call; a call whose results are not all present later is
// left alone without scanning, so histories with unanswered calls stay linear.
void reorder_results(std::vector<Json>& messages) {
  std::list<Json> list;
  for (Json& m : messages) list.push_back(std::move(m));
  std::unordered_map<std::string, size_t> later;  // tool results after the cursor, by id
  auto result_id = [](const Json& m) -> const std::string* {
    if (!is_role(m, "tool")) return nullptr;
    const std::string* id = str_ptr(m, "tool_call_id");
    return id && !id->empty() ? id : nullptr;
  };
  for (const Json& m : list) {
    if (const std::string* id = result_id(m)) ++later[*id];
  }
  auto pass = [&](const Json& m) {
    if (const std::string* id = result_id(m)) --later[*id];
  };
  auto it = list.begin();
  while (it != list.end()) {
    pass(*it);
    std::vector<std::string> ids = call_ids(*it);
    if (ids.empty()) {
      ++it;
      continue;
    }
    std::unordered_set<std::string> want(ids.begin(), ids.end());
    bool all_later = true;
    for (const auto& id : want) {
      auto f = later.find(id);
      if (f == later.end() || f->second == 0) all_later = false;
    }
    if (!all_later) {
      ++it;
      continue;
    }
    std::vector<std::list<Json>::iterator> matched;
    std::list<Json>::iterator first_intervening = list.end();
    auto scan = std::next(it);
    while (scan != list.end() && !want.empty()) {
      const std::string* id = result_id(*scan);
      if (id && want.erase(*id)) {
        matched.push_back(scan);
      } else if (first_intervening == list.end()) {
        first_intervening = scan;
      }
      ++scan;
    }
    if (first_intervening == list.end()) {
      ++it;
      continue;
    }
    auto insert_at = std::next(it);
    for (auto m : matched) {
      pass(*m);
      list.splice(insert_at, list, m);
    }
    it = first_intervening;
  }
  messages.assign(std::make_move_iterator(list.begin()), std::make_move_iterator(list.end()));
}

void unpaired_results(std::vector<Json>& messages) {
  std::unordered_set<std::string> open;
  for (Json& m : messages) {
    if (!is_role(m, "tool")) {
      open.clear();
      for (auto& id : call_ids(m)) open.insert(std::move(id));
      continue;
    }
    const std::string* id = str_ptr(m, "tool_call_id");
    if (id && !id->empty() && open.erase(*id)) continue;
    std::string text = value_to_text(member(m, "content"));
    std::string content = id && !id->empty() ? "Function call output (" + *id + "): " + text
                                             : "Function call output: " + text;
    m = Json{{"role", "user"}, {"content", std::move(content)}};
    open.clear();
  }
}

}  // namespace

ResponsesRequest read_responses_request(const Json& body) {
  return read_request(body);
}
ResponsesRequest read_responses_request(Json&& body) {
  return read_request(std::move(body));
}

std::string write_chat_request(const ChatCompletionsRequest& req) {
  // Written by hand in the record's order: the messages are the bulk of the body and are
  // dumped once, without building an ordered copy of them.
  auto dump = [](const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); };
  std::string out = "{\"model\":" + dump(Json(req.model)) + ",\"messages\":[";
  for (size_t i = 0; i < req.messages.size(); ++i) {
    if (i) out += ',';
    out += dump(req.messages[i]);
  }
  out += "],\"stream\":";
  out += req.stream ? "true" : "false";
  if (req.stream_options) out += ",\"stream_options\":" + dump(*req.stream_options);
  if (req.tools) out += ",\"tools\":" + dump(*req.tools);
  if (req.tool_choice) out += ",\"tool_choice\":" + dump(*req.tool_choice);
  if (req.parallel_tool_calls)
    out += std::string(",\"parallel_tool_calls\":") + (*req.parallel_tool_calls ? "true" : "false");
  if (req.reasoning_effort) out += ",\"reasoning_effort\":" + dump(Json(*req.reasoning_effort));
  if (req.max_tokens) out += ",\"max_tokens\":" + std::to_string(*req.max_tokens);
  if (req.temperature) out += ",\"temperature\":" + dump(Json(*req.temperature));
  if (req.top_p) out += ",\"top_p\":" + dump(Json(*req.top_p));
  out += '}';
  return out;
}

std::string join_tool_namespace(std::string_view ns, std::string_view name) {
  if (ns.empty()) return std::string(name);
  if (name.empty()) return std::string(ns);
  if (ns.ends_with("__") || name.starts_with("__")) return std::string(ns) + std::string(name);
  return std::string(ns) + "__" + std::string(name);
}

std::string value_to_text(const Json* value) {
  if (!value || value->is_null()) return {};
  if (value->is_string()) return value->get<std::string>();
  return value->dump(-1, ' ', false, Json::error_handler_t::replace);
}

Json image_part(std::string_view url, std::string_view detail) {
  Json image{{"url", std::string(url)}};
  if (!detail.empty()) image["detail"] = std::string(detail);
  return Json{{"type", "image_url"}, {"image_url", std::move(image)}};
}

FunctionToolParts function_tool_parts(const Json& tool) {
  FunctionToolParts out;
  const Json* fn = member(tool, "function");
  static const Json kNull;
  const Json& inner = fn ? *fn : kNull;
  if (const std::string* n = str_ptr(tool, "name"))
    out.name = *n;
  else if (const std::string* n2 = str_ptr(inner, "name"))
    out.name = *n2;
  if (const std::string* d = str_ptr(tool, "description"))
    out.description = *d;
  else if (const std::string* d2 = str_ptr(inner, "description"))
    out.description = *d2;
  const Json* params = member(tool, "parameters");
  if (!params) params = member(inner, "parameters");
  out.parameters = normalized_parameters(params);
  return out;
}

std::optional<Json> chat_function_tool(const Json& tool) {
  const Json* type = member(tool, "type");
  if (type && type->is_string() && !type->get_ref<const std::string&>().empty() &&
      type->get_ref<const std::string&>() != "function") {
    return std::nullopt;
  }
  FunctionToolParts parts = function_tool_parts(tool);
  if (parts.name.empty()) return std::nullopt;
  Json fn{{"name", parts.name}, {"parameters", std::move(parts.parameters)}};
  if (!parts.description.empty()) fn["description"] = parts.description;
  return Json{{"type", "function"}, {"function", std::move(fn)}};
}

std::optional<Json> responses_input_to_messages(const Json& item) {
  std::string type = str_or_empty(item, "type");
  if (type.empty()) {
    if (!str_ptr(item, "role")) return std::nullopt;
    type = "message";
  }
  if (type == "message") {
    return Json{{"role", message_role(item)}, {"content", message_content(item)}};
  }
  if (type == "function_call") {
    return tool_call_message(
        str_or_empty(item, "call_id"),
        join_tool_namespace(str_or_empty(item, "namespace"), str_or_empty(item, "name")),
        str_or_empty(item, "arguments"));
  }
  if (type == "custom_tool_call") {
    std::string name = str_or_empty(item, "name");
    std::string text =
        item.contains("input") ? str_or_empty(item, "input") : str_or_empty(item, "arguments");
    if (name.empty() && !(text.find("*** Begin Patch") != std::string::npos &&
                          text.find("*** End Patch") != std::string::npos)) {
      return std::nullopt;
    }
    std::string id = str_or_empty(item, "call_id");
    if (id.empty()) id = name;
    ChatCall call = custom_call_to_chat_call(name, text);
    return tool_call_message(std::move(id), std::move(call.name), std::move(call.arguments));
  }
  if (type == "function_call_output") {
    return Json{{"role", "tool"},
                {"tool_call_id", str_or_empty(item, "call_id")},
                {"content", str_or_empty(item, "output")}};
  }
  if (type == "custom_tool_call_output") {
    return Json{{"role", "tool"},
                {"tool_call_id", str_or_empty(item, "call_id")},
                {"content", value_to_text(member(item, "output"))}};
  }
  if (type == "reasoning") {
    std::string text = reasoning_item_text(member(item, "summary"));
    if (text.empty()) text = reasoning_item_text(member(item, "content"));
    if (text.empty()) return std::nullopt;
    return reasoning_carrier(std::move(text));
  }
  return std::nullopt;
}

void normalize_chat_messages(std::vector<Json>& messages) {
  attach_reasoning(messages);
  merge_calls(messages);
  reorder_results(messages);
  unpaired_results(messages);
}

ChatCompletionsRequest responses_to_chat_request(const ResponsesRequest& req) {
  ChatCompletionsRequest out;
  out.model = req.model;
  out.stream = req.stream;
  if (req.stream) out.stream_options = Json{{"include_usage", true}};
  out.max_tokens = req.max_output_tokens;
  out.temperature = req.temperature;
  out.top_p = req.top_p;
  if (req.instructions && !req.instructions->empty()) {
    out.messages.push_back(Json{{"role", "system"}, {"content", *req.instructions}});
  }
  if (req.input.is_string()) {
    out.messages.push_back(Json{{"role", "user"}, {"content", req.input}});
  } else if (req.input.is_array()) {
    out.messages.reserve(out.messages.size() + req.input.size());
    for (const Json& item : req.input) {
      if (auto m = responses_input_to_messages(item)) out.messages.push_back(std::move(*m));
    }
  }
  if (req.tools && req.tools->is_array()) {
    Json tools = Json::array();
    for (const Json& t : *req.tools) {
      if (auto ct = chat_function_tool(t)) tools.push_back(std::move(*ct));
    }
    if (!tools.empty()) {
      out.tools = std::move(tools);
      out.tool_choice = req.tool_choice;
      out.parallel_tool_calls = req.parallel_tool_calls;
    }
  }
  if (req.reasoning && req.reasoning->is_object()) {
    if (const std::string* e = str_ptr(*req.reasoning, "effort"))
      out.reasoning_effort = effort_of(*e);
  }
  normalize_chat_messages(out.messages);
  return out;
}

RelayChatRequest build_relay_chat_request(const ResponsesRequest& req) {
  RelayChatRequest out;
  out.chat = responses_to_chat_request(req);
  if (req.tools && !req.tools->is_null()) {
    std::vector<Json> tools = codex_tools_to_chat_tools(*req.tools, out.tool_map);
    if (tools.empty()) {
      out.chat.tools.reset();
    } else {
      out.chat.tools = Json(std::move(tools));
    }
  }
  return out;
}

}  // namespace tw::codex::relay
