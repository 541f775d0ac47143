// The family-neutral hook group records: ids, the group check and the JSON forms.
#include <limits>
#include <nlohmann/json.hpp>

#include "agent_config/hooks/hooks.h"
#include "base/core/core.h"

namespace tw::hooks {

std::string_view hook_scope_name(HookScope scope) {
  switch (scope) {
    case HookScope::kUser: return "user";
    case HookScope::kProjectShared: return "projectShared";
    case HookScope::kProjectLocal: return "projectLocal";
  }
  return "user";
}

HookScope hook_scope_from_name(std::string_view name) {
  if (name == "user") return HookScope::kUser;
  if (name == "projectShared") return HookScope::kProjectShared;
  if (name == "projectLocal") return HookScope::kProjectLocal;
  throw AppError::invalid("unknown variant `" + std::string(name) +
                          "`, expected one of `user`, `projectShared`, `projectLocal`");
}

HookSource hook_source_of_scope(HookScope scope) {
  switch (scope) {
    case HookScope::kUser: return {HookSource::Kind::kUser, {}};
    case HookScope::kProjectShared: return {HookSource::Kind::kProjectShared, {}};
    case HookScope::kProjectLocal: return {HookSource::Kind::kProjectLocal, {}};
  }
  return {};
}

std::string hook_source_key(const HookSource& source) {
  switch (source.kind) {
    case HookSource::Kind::kUser: return "user";
    case HookSource::Kind::kProjectShared: return "project_shared";
    case HookSource::Kind::kProjectLocal: return "project_local";
    case HookSource::Kind::kManaged: return "managed";
    case HookSource::Kind::kPlugin: return "plugin_" + source.plugin;
  }
  return "user";
}

std::string format_hook_group_id(std::string_view source_key, std::string_view event, uint64_t index) {
  std::string id(source_key);
  id += "::";
  id += event;
  id += "::";
  id += std::to_string(index);
  return id;
}

HookGroupId parse_hook_group_id(std::string_view id) {
  auto invalid = [&] { return AppError::invalid("非法 id: " + std::string(id)); };
  size_t a = id.find("::");
  if (a == std::string_view::npos) throw invalid();
  size_t b = id.find("::", a + 2);
  if (b == std::string_view::npos || id.find("::", b + 2) != std::string_view::npos) throw invalid();
  std::string_view digits = id.substr(b + 2);
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) throw invalid();
  uint64_t n = 0;
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  for (char c : digits) {
    if (c < '0' || c > '9') throw invalid();
    auto d = static_cast<uint64_t>(c - '0');
    if (n > (kMax - d) / 10) throw invalid();
    n = n * 10 + d;
  }
  return {std::string(id.substr(0, a)), std::string(id.substr(a + 2, b - a - 2)), n};
}

void validate_hook_group(std::string_view event, const std::vector<HookAction>& actions) {
  auto blank = [](const std::optional<std::string>& s) { return !s || is_unicode_blank(*s); };
  if (is_unicode_blank(event)) throw AppError::invalid("event 不能为空");
  if (actions.empty()) throw AppError::invalid("至少需要一个动作");
  for (const auto& a : actions) {
    if (a.type == "http" && blank(a.url)) throw AppError::invalid("http 类型必须填写 url 字段");
    if ((a.type == "prompt" || a.type == "agent") && blank(a.prompt)) {
      throw AppError::invalid("prompt/agent 类型必须填写 prompt 字段");
    }
    if (a.type == "command" && blank(a.command)) throw AppError::invalid("command 类型必须填写 command 字段");
    if (a.type == "mcp_tool" && (blank(a.server) || blank(a.tool))) {
      throw AppError::invalid("mcp_tool 类型必须填写 server 和 tool 字段");
    }
  }
}

// ---------------------------------------------------------------------------------------
// JSON forms

HookGroupInput hook_group_input_from_json(const Json& value) {
  HookGroupInput in;
  auto read_matcher = [&](const Json& v) {
    if (v.is_null()) return;
    if (!v.is_string()) throw AppError::invalid("hook group `matcher`: expected a string");
    in.matcher = v.get<std::string>();
  };
  auto read_event = [&](const Json& v) {
    if (!v.is_string()) throw AppError::invalid("hook group `event`: expected a string");
    in.event = v.get<std::string>();
  };
  auto read_actions = [&](const Json& v) {
    if (!v.is_array()) throw AppError::invalid("hook group `actions`: expected a sequence");
    for (const auto& e : v) in.actions.push_back(hook_action_from_json(e));
  };
  if (value.is_array()) {
    // Members in declared order: event, matcher, actions.
    if (value.size() < 1) throw AppError::invalid("missing field `event`");
    read_event(value[0]);
    if (value.size() > 1) read_matcher(value[1]);
    if (value.size() < 3) throw AppError::invalid("missing field `actions`");
    read_actions(value[2]);
    return in;
  }
  if (!value.is_object()) throw AppError::invalid("hook group: expected an object");
  if (!value.contains("event")) throw AppError::invalid("missing field `event`");
  if (!value.contains("actions")) throw AppError::invalid("missing field `actions`");
  read_event(value["event"]);
  if (value.contains("matcher")) read_matcher(value["matcher"]);
  read_actions(value["actions"]);
  return in;
}

OrderedJson hook_source_to_json(const HookSource& source) {
  OrderedJson out;
  switch (source.kind) {
    case HookSource::Kind::kUser: out["kind"] = "user"; break;
    case HookSource::Kind::kProjectShared: out["kind"] = "projectShared"; break;
    case HookSource::Kind::kProjectLocal: out["kind"] = "projectLocal"; break;
    case HookSource::Kind::kManaged: out["kind"] = "managed"; break;
    case HookSource::Kind::kPlugin:
      out["kind"] = "plugin";
      out["name"] = source.plugin;
      break;
  }
  return out;
}

OrderedJson hook_group_to_json(const HookGroup& group) {
  OrderedJson out;
  out["id"] = group.id;
  out["event"] = group.event;
  if (group.matcher) out["matcher"] = *group.matcher;
  OrderedJson actions = OrderedJson::array();
  for (const auto& a : group.actions) actions.push_back(hook_action_to_ordered_json(a));
  out["actions"] = std::move(actions);
  out["scope"] = hook_scope_name(group.scope);
  out["source"] = hook_source_to_json(group.source);
  out["editable"] = group.editable;
  return out;
}

}  // namespace tw::hooks
