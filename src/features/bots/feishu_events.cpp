#include "features/bots/feishu_events.h"

#include <nlohmann/json.hpp>

#include "base/json/limited.h"
#include "platform/folders.h"
#include "store/providers.h"

namespace tw::bots {

namespace {

using Json = nlohmann::json;

const Json* member(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

std::string string_at(const Json& obj, const char* key) {
  const Json* v = member(obj, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

}  // namespace

bool RecentEventIds::insert_if_new(const std::string& id) {
  if (seen_.count(id)) return false;
  order_.push_back(id);
  seen_.insert(id);
  while (order_.size() > limit_) {
    seen_.erase(order_.front());
    order_.pop_front();
  }
  return true;
}

std::optional<InboundChatMessage> parse_feishu_message_event(const Json& event, std::string_view own_open_id) {
  const Json* ev = member(event, "event");
  if (!ev) return std::nullopt;
  std::string sender;
  if (const Json* s = member(*ev, "sender")) {
    if (const Json* sid = member(*s, "sender_id")) sender = string_at(*sid, "open_id");
  }
  if (!sender.empty() && sender == own_open_id) return std::nullopt;
  const Json* msg = member(*ev, "message");
  if (!msg) return std::nullopt;
  const Json* chat = member(*msg, "chat_id");
  if (!chat || !chat->is_string()) return std::nullopt;
  const Json* chat_type = member(*msg, "chat_type");
  const bool is_group = chat_type && chat_type->is_string() && chat_type->get<std::string>() != "p2p";
  std::string text = feishu_content_text(string_at(*msg, "content"));

  const Json* mentions = member(*msg, "mentions");
  if (mentions && !mentions->is_array()) mentions = nullptr;
  bool mentions_us = false;
  if (mentions) {
    for (const Json& m : *mentions) {
      const Json* id = member(m, "id");
      const Json* open_id = id ? member(*id, "open_id") : nullptr;
      if (open_id && open_id->is_string() && open_id->get<std::string>() == own_open_id) {
        mentions_us = true;
        break;
      }
    }
  }
  if (is_group) {
    if (!mentions_us) return std::nullopt;
    for (const Json& m : *mentions) {
      const Json* key = member(m, "key");
      if (!key || !key->is_string()) continue;
      const std::string k = key->get<std::string>();
      if (k.empty()) continue;
      for (size_t at = text.find(k); at != std::string::npos; at = text.find(k, at)) text.erase(at, k.size());
    }
  }
  InboundChatMessage out;
  out.chat_id = chat->get<std::string>();
  out.sender_id = sender;
  out.text = store::trim_unicode(text);
  out.reply_to = out.chat_id;
  out.is_group = is_group;
  out.addressed = true;
  return out;
}

std::optional<InboundChatMessage> feishu_take_event(std::string_view payload, RecentEventIds& recent,
                                                    std::string_view own_open_id) {
  Json event = tw::json::parse_limited(payload, false);
  if (event.is_discarded()) return std::nullopt;
  const Json* header = member(event, "header");
  if (!header || string_at(*header, "event_type") != "im.message.receive_v1") return std::nullopt;
  if (const Json* id = member(*header, "event_id"); id && id->is_string()) {
    if (!recent.insert_if_new(id->get<std::string>())) return std::nullopt;
  }
  return parse_feishu_message_event(event, own_open_id);
}

std::string feishu_content_text(std::string_view content) {
  Json v = tw::json::parse_limited(content, false);
  return v.is_discarded() ? std::string() : string_at(v, "text");
}

Json feishu_text_message_body(std::string_view chat_id, std::string_view text) {
  Json content = {{"text", text}};
  return Json{{"receive_id", chat_id},
              {"msg_type", "text"},
              {"content", content.dump(-1, ' ', false, Json::error_handler_t::replace)}};
}

EnvLookup process_env() {
  return [](const char* name) { return platform::env_var(name); };
}

std::optional<std::string> feishu_proxy_for(std::string_view host, const EnvLookup& env) {
  std::string list = env("NO_PROXY").value_or(env("no_proxy").value_or(""));
  if (no_proxy_matches(host, list)) return std::nullopt;
  for (const char* name : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"}) {
    if (auto v = env(name)) {
      if (v->empty()) return std::nullopt;
      return v;
    }
  }
  return std::nullopt;
}

bool no_proxy_matches(std::string_view host, std::string_view list) {
  const std::string h = lower_ascii(host);
  size_t start = 0;
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    const std::string trimmed =
        store::trim_unicode(list.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    std::string_view entry = trimmed;
    // A leading dot ("." + domain) names the same subdomains as the bare domain.
    if (!entry.empty() && entry.front() == '.') entry.remove_prefix(1);
    if (!entry.empty()) {
      const std::string e = lower_ascii(entry);
      if (h == e) return true;
      if (h.size() > e.size() && h.compare(h.size() - e.size(), e.size(), e) == 0 && h[h.size() - e.size() - 1] == '.') {
        return true;
      }
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return false;
}

bool proxy_connect_ok(std::string_view answer) {
  size_t nl = answer.find('\n');
  std::string_view first = answer.substr(0, nl);
  if (!first.empty() && first.back() == '\r') first.remove_suffix(1);
  return first.find(" 200 ") != std::string_view::npos;
}

}  // namespace tw::bots
