// The share configuration's effective values, the records as the front end sees them, and
// the transcript records: their strict reader and the writer of the create request.
#include <nlohmann/json.hpp>

#include "base/core/core.h"
#include "base/text/text.h"
#include "features/deps/deps.h"
#include "features/share/share.h"

namespace tw::share {

namespace {

std::string trimmed(std::string_view s) { return std::string(helpers::trim_unicode(s)); }

ShareToolSummaryPart read_part(const json::Node& v) {
  ShareToolSummaryPart p;
  json::Record("ShareToolSummaryPart").required("text", p.text, json::as_string).required("tone", p.tone, json::as_string).read(v);
  return p;
}

ShareToolPayload read_tool(const json::Node& v) {
  ShareToolPayload t;
  json::Record("ShareToolPayload")
      .required("name", t.name, json::as_string)
      .optional("target", t.target, json::as_string)
      .optional("summary", t.summary, [](const json::Node& n) { return json::as_list(n, read_part); })
      .required("status", t.status, json::as_string)
      .read(v);
  return t;
}

ShareMessage read_message(const json::Node& v) {
  ShareMessage m;
  json::Record("ShareMessage")
      .required("role", m.role, json::as_string)
      .required("text", m.text, json::as_string)
      .optional("tool", m.tool, read_tool)
      .read(v);
  return m;
}

}  // namespace

std::string effective_share_server_url(const store::ShareConfig& config) {
  std::string url = trimmed(config.server_url);
  if (url.empty()) return deps::deployment().share_server_url;
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

std::string effective_share_access_key(const store::ShareConfig& config) {
  std::string key = trimmed(config.access_key);
  if (key.empty()) return deps::deployment().share_access_key;
  return key;
}

nlohmann::ordered_json to_json(const store::ShareConfig& config) {
  nlohmann::ordered_json j;
  j["serverUrl"] = config.server_url;
  j["accessKey"] = config.access_key;
  return j;
}

store::ShareConfig read_share_config(const json::Node& v) {
  store::ShareConfig c;
  json::Record("ShareConfig")
      .required("serverUrl", c.server_url, json::as_string)
      .required("accessKey", c.access_key, json::as_string)
      .read(v);
  return c;
}

nlohmann::ordered_json to_json(const store::ShareRecord& r) {
  nlohmann::ordered_json j;
  j["shareId"] = r.share_id;
  j["deviceId"] = r.device_id;
  j["taskId"] = r.task_id;
  j["workspaceName"] = r.workspace_name;
  j["taskTitle"] = r.task_title;
  j["url"] = r.url;
  j["password"] = r.password ? nlohmann::ordered_json(*r.password) : nlohmann::ordered_json(nullptr);
  j["messageCount"] = r.message_count;
  j["createdAt"] = r.created_at;
  j["expiresAt"] = r.expires_at;
  j["revokedAt"] = r.revoked_at ? nlohmann::ordered_json(*r.revoked_at) : nlohmann::ordered_json(nullptr);
  return j;
}

std::vector<ShareMessage> read_share_messages(const json::Node& v) { return json::as_list(v, read_message); }

nlohmann::json to_json(const ShareMessage& m) {
  nlohmann::json j;
  j["role"] = m.role;
  j["text"] = m.text;
  if (m.tool) {
    nlohmann::json t;
    t["name"] = m.tool->name;
    t["status"] = m.tool->status;
    if (m.tool->target) t["target"] = *m.tool->target;
    if (m.tool->summary) {
      t["summary"] = nlohmann::json::array();
      for (const auto& p : *m.tool->summary) t["summary"].push_back({{"text", p.text}, {"tone", p.tone}});
    }
    j["tool"] = std::move(t);
  }
  return j;
}

std::string truncate_with_ellipsis(std::string_view s, size_t max) {
  size_t count = 0;
  size_t cut = std::string_view::npos;  // byte offset after max - 1 code points
  for (size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
    if (count == max - 1) cut = i;
    ++count;
  }
  if (count <= max) return std::string(s);
  return std::string(s.substr(0, cut)) + "…";
}

std::string share_build_payload(uint8_t expires_in_days, const std::vector<ShareMessage>& messages,
                                std::string_view task_title, bool with_password, std::string_view workspace_name) {
  nlohmann::json body;
  body["expiresInDays"] = expires_in_days;
  body["messages"] = nlohmann::json::array();
  for (const auto& m : messages) body["messages"].push_back(to_json(m));
  body["taskTitle"] = std::string(task_title);
  body["withPassword"] = with_password;
  body["workspaceName"] = std::string(workspace_name);
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace tw::share
