// Codex notifications → display events. A sub-agent's thread reports on the same stream
// as the task's main thread; its cards are marked with the collaboration call that
// started it, and the end of its turn becomes that call's result.
#include "drivers/codex/codex.h"
#include "drivers/agent_io/lenient_json.h"
#include "drivers/codex/text_util.h"

#include <cstdio>

namespace tw::codex {

namespace {

namespace ev = session::ev;
using detail::member;

std::optional<std::string> string_member(const Json& object, std::string_view key) {
  return agent_io::lenient::opt_text(&object, key);
}

using agent_io::lenient::count_of;

std::optional<std::string> notification_thread_id(std::string_view method, const Json& params) {
  if (method == "thread/started") return string_member(member(params, "thread"), "id");
  return string_member(params, "threadId");
}

bool turn_failed(const Json& params) {
  auto status = string_member(member(params, "turn"), "status");
  return status && *status == "failed";
}

enum class ThreadClass { kMain, kSubAgent, kForeign };

// The HTTP status of a failed model call, wherever codexErrorInfo's variant keeps it
// ({"responseStreamDisconnected": {"httpStatusCode": 401}}; a bare name has none).
std::optional<uint64_t> http_status_of(const Json& info) {
  if (!info.is_object()) return std::nullopt;
  for (const auto& [name, variant] : info.items()) {
    const Json& code = member(variant, "httpStatusCode");
    if (code.is_number_unsigned()) return code.get<uint64_t>();
  }
  return std::nullopt;
}

// One reconnection, as the retry note the chat keeps counting in place: "Reconnecting... n/5"
// gives the count, "additionalDetails" the provider's reason.
ev::ApiRetry retry_of(const std::string& message, const Json& error) {
  ev::ApiRetry r;
  unsigned n = 0, m = 0;
  auto dots = message.find("... ");
  if (dots != std::string::npos && std::sscanf(message.c_str() + dots + 4, "%u/%u", &n, &m) == 2) {
    r.attempt = n;
    r.max_retries = m;
  }
  r.error_status = http_status_of(member(error, "codexErrorInfo"));
  std::string details = str_field_or_empty(error, "additionalDetails");
  r.error = details.empty() ? message : details;
  return r;
}

}  // namespace

std::string str_field_or_empty(const Json& object, std::string_view key) {
  return string_member(object, key).value_or(std::string());
}

bool first_showing(std::string_view method, const Json& params, std::set<std::string>& shown) {
  if (method != "warning") return true;
  return shown.insert(str_field_or_empty(params, "message")).second;
}

std::vector<std::string> receiver_thread_ids(const Json& item) {
  std::vector<std::string> out;
  const Json& ids = member(item, "receiverThreadIds");
  if (!ids.is_array()) return out;
  for (const auto& id : ids) {
    if (id.is_string()) out.push_back(id.get<std::string>());
  }
  return out;
}

std::vector<DisplayEvent> map_codex_notification(std::string_view method, const Json& params) {
  std::vector<DisplayEvent> out;
  if (method == "error") {
    // The pinned Codex (0.177.3) nests the text in "error" and sends one notification per
    // reconnection ("Reconnecting... n/5", why in "additionalDetails") before the last,
    // which has "willRetry" false; older ones put "message" at the top.
    const Json& error = member(params, "error");
    std::string text = str_field_or_empty(error, "message");
    if (text.empty()) text = str_field_or_empty(params, "message");
    const Json& retry = member(params, "willRetry");
    if (retry.is_boolean() && retry.get<bool>()) {
      out.push_back(retry_of(text, error));
    } else {
      out.push_back(ev::SystemNote{std::move(text), "error"});
    }
  } else if (method == "warning") {
    out.push_back(ev::SystemNote{str_field_or_empty(params, "message"), std::nullopt});
  } else if (method == "thread/started") {
    out.push_back(ev::Init{str_field_or_empty(member(params, "thread"), "id")});
  } else if (method == "item/started" || method == "item/completed") {
    return map_codex_item(member(params, "item"), method == "item/started");
  } else if (method == "turn/completed") {
    out.push_back(ev::Result{turn_failed(params)});
  } else if (method == "item/agentMessage/delta") {
    out.push_back(ev::AssistantDelta{str_field_or_empty(params, "delta"), std::nullopt});
  } else if (method == "item/reasoning/textDelta" || method == "item/reasoning/summaryTextDelta") {
    out.push_back(ev::ThinkingDelta{str_field_or_empty(params, "delta"), std::nullopt});
  } else if (method == "thread/tokenUsage/updated") {
    const Json& usage = member(params, "tokenUsage");
    if (usage.is_object() && usage.contains("last")) {
      const Json& last = usage["last"];
      session::Usage u;
      u.input_tokens = count_of(last, "inputTokens");
      u.cache_read_input_tokens = count_of(last, "cachedInputTokens");
      u.output_tokens = count_of(last, "outputTokens");
      out.push_back(ev::UsageReport{u});
    }
  }
  return out;
}

RoutedEvents route_codex_thread_event(std::string_view method, const Json& params,
                                      const std::optional<std::string>& main_thread_id,
                                      const SubAgentThreads& sub_agent_threads) {
  RoutedEvents out;
  auto thread_id = notification_thread_id(method, params);
  ThreadClass cls = ThreadClass::kForeign;
  std::string parent;
  if (!thread_id) {
    // Server-wide notifications (errors, warnings) carry no thread; once sub-agents run
    // they could be anyone's, so they are dropped rather than pinned on the main thread.
    cls = sub_agent_threads.empty() ? ThreadClass::kMain : ThreadClass::kForeign;
  } else if (!main_thread_id || *thread_id == *main_thread_id) {
    cls = ThreadClass::kMain;
  } else if (auto it = sub_agent_threads.find(*thread_id); it != sub_agent_threads.end()) {
    cls = ThreadClass::kSubAgent;
    parent = it->second;
  }

  const Json& item = member(params, "item");
  if (method == "item/completed" && cls != ThreadClass::kForeign &&
      str_field_or_empty(item, "type") == "collabAgentToolCall") {
    std::optional<std::string> owner =
        cls == ThreadClass::kMain ? string_member(item, "id") : std::optional<std::string>(parent);
    if (owner) {
      for (auto& receiver : receiver_thread_ids(item)) out.registrations.emplace_back(std::move(receiver), *owner);
    }
  }

  switch (cls) {
    case ThreadClass::kMain:
      out.main_events = map_codex_notification(method, params);
      break;
    case ThreadClass::kForeign:
      break;
    case ThreadClass::kSubAgent:
      if (method == "turn/completed") {
        out.sub_agent_events.push_back(session::ev::ToolResult{parent, "", turn_failed(params), std::nullopt});
      } else if (method == "thread/started" || method == "item/agentMessage/delta" ||
                 method == "item/reasoning/textDelta" || method == "item/reasoning/summaryTextDelta" ||
                 method == "thread/tokenUsage/updated") {
        // Streaming chunks and token counts of a sub-agent are not shown.
      } else {
        out.sub_agent_events = session::tag_subagent_events(map_codex_notification(method, params), parent);
      }
      break;
  }
  return out;
}

}  // namespace tw::codex
