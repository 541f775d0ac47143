#include "features/bridge/requests/messages.h"

#include <nlohmann/json.hpp>

namespace tw::bridge {

namespace {

// Compact, and never throwing on text that is not UTF-8 (it cannot be, here).
std::string dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

Json opt(const std::optional<std::string>& v) { return v ? Json(*v) : Json(); }

}  // namespace

std::string bridge_reply_message(const std::string& request_id, const std::variant<Json, ReplyError>& result) {
  Json m = Json::object();
  m["m"] = "reply";
  m["requestId"] = request_id;
  if (auto* e = std::get_if<ReplyError>(&result)) {
    m["ok"] = false;
    m["error"] = e->text;
  } else {
    m["ok"] = true;
    m["data"] = std::get<Json>(result);
  }
  return dump(m);
}

std::string bridge_event_message(int64_t task_id, const Json& event) {
  Json m = Json::object();
  m["m"] = "event";
  m["taskId"] = task_id;
  m["event"] = event;
  return dump(m);
}

std::string bridge_task_opened_message(const std::string& client_ref, const Json& task_summary) {
  Json m = Json::object();
  m["m"] = "task_opened";
  m["clientRef"] = client_ref;
  m["task"] = task_summary;
  return dump(m);
}

std::string bridge_task_updated_message(const Json& task_summary) {
  Json m = Json::object();
  m["m"] = "task_updated";
  m["task"] = task_summary;
  return dump(m);
}

std::string bridge_bg_task_changed_message(const state::BgTaskEvent& c) {
  Json e = Json::object();
  e["kind"] = "bg_task_changed";
  e["bgTaskId"] = c.bg_task_id;
  e["toolUseId"] = c.tool_use_id;
  e["taskType"] = c.kind;
  e["class"] = c.task_class;
  e["description"] = c.description;
  e["status"] = c.status;
  if (c.port) e["port"] = *c.port;
  if (c.summary) e["summary"] = *c.summary;
  if (c.output_file) e["outputFile"] = *c.output_file;
  if (c.name) e["name"] = *c.name;
  return bridge_event_message(c.task_id, e);
}

Json task_summary_from_task(const store::Task& t, const std::vector<const driver::FamilySettings*>& families) {
  using store::to_wire;
  Json j = Json::object();
  j["id"] = t.id;
  j["workspaceId"] = t.workspace_id;
  j["title"] = t.title;
  j["status"] = to_wire(t.status);
  j["unread"] = t.unread;
  j["lastActivityAt"] = t.last_activity_at;
  j["cliKind"] = to_wire(t.cli_kind);
  j["model"] = to_wire(t.model);
  j["effort"] = to_wire(t.effort);
  j["permissionMode"] = to_wire(t.permission_mode);
  j["providerId"] = opt(t.provider_id);
  j["providerModel"] = opt(t.provider_model);
  for (const driver::FamilySettings* family : families) family->device_task_fields(t, j);
  j["archivedAt"] = opt(t.archived_at);
  return j;
}

Json bg_task_to_device(const state::BgTaskEvent& t) {
  Json e = Json::object();
  e["bgTaskId"] = t.bg_task_id;
  e["toolUseId"] = t.tool_use_id;
  e["taskType"] = t.kind;
  e["class"] = t.task_class == "service" ? "service" : "task";
  e["description"] = t.description;
  e["status"] = t.status;
  if (t.port) e["port"] = *t.port;
  return e;
}

Json palette_entry_to_device(const palette::PaletteEntry& p) {
  Json e = Json::object();
  e["name"] = p.name;
  e["description"] = p.description;
  e["source"] = palette::palette_source_name(p.source);
  if (p.kind) e["kind"] = palette::palette_kind_name(*p.kind);
  if (p.arg_hint) e["argHint"] = *p.arg_hint;
  return e;
}

std::string_view provider_kind_value(store::ModelProviderKind kind) { return store::to_wire(kind); }

Json provider_to_device(const store::ModelProvider& p) {
  Json e = Json::object();
  e["id"] = p.id;
  e["name"] = p.name;
  e["kind"] = provider_kind_value(p.kind);
  e["enabled"] = p.enabled;
  e["hasAnthropic"] = !store::trim_unicode(p.anthropic_base_url).empty();
  e["hasOpenai"] = !store::trim_unicode(p.openai_base_url).empty();
  e["models"] = p.models;
  return e;
}

}  // namespace tw::bridge
