#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "base/http/http.h"
#include "base/json/limited.h"
#include "drivers/opencode/opencode.h"

namespace tw::opencode {

namespace {

using nlohmann::json;

std::string trim_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

json parse_or(const std::string& body, const std::string& what) {
  json v = tw::json::parse_limited<json>(body, false);
  if (v.is_discarded()) {
    // nlohmann's own message, for the text the caller shows.
    try {
      json discarded = tw::json::parse_limited<json>(body);
      (void)discarded;
    } catch (const std::exception& e) {
      throw AppError::internal(what + e.what());
    }
    throw AppError::internal(what + "invalid JSON");
  }
  return v;
}

bool success(long status) { return status >= 200 && status <= 299; }

}  // namespace

OpencodeClient::OpencodeClient(asio::any_io_executor ex, OpencodeEndpoint endpoint)
    : endpoint_(std::move(endpoint)), http_(std::make_unique<http::Client>(std::move(ex))) {
  endpoint_.base_url = trim_slashes(endpoint_.base_url);
}

OpencodeClient::~OpencodeClient() = default;

std::string OpencodeClient::session_path(std::string_view session_id, std::string_view tail) {
  std::string p = "/session/" + http::encode_path_segment(session_id);
  if (!tail.empty()) p += "/" + std::string(tail);
  return p;
}

namespace {

http::Request make(const OpencodeEndpoint& ep, std::string method, const std::string& path,
                   std::optional<std::string> body = std::nullopt) {
  http::Request r;
  r.method = std::move(method);
  r.url = ep.base_url + path;
  r.basic_auth = ep.basic_auth();
  if (body) {
    r.headers.emplace_back("Content-Type", "application/json");
    r.body = std::move(body);
  }
  return r;
}

// GCC 12 destroys some temporaries of a co_await expression twice, so every coroutine
// call here takes named values only.
asio::awaitable<http::Response> call(http::Client& client, http::Request req, const char* failure) {
  try {
    http::Response r = co_await client.send(req);
    co_return r;
  } catch (const http::TransportError& e) {
    throw AppError::internal(std::string(failure) + e.what());
  }
}

}  // namespace

asio::awaitable<std::string> OpencodeClient::create_session(json body) {
  auto req = make(endpoint_, "POST", "/session", body.dump());
  auto r = co_await call(*http_, req, "POST /session 失败: ");
  json v = parse_or(r.body, "解析 /session 响应失败: ");
  auto id = v.is_object() ? v.find("id") : v.end();
  if (!v.is_object() || id == v.end() || !id->is_string()) {
    throw AppError::internal("POST /session 响应缺 id: " + v.dump(-1, ' ', false, json::error_handler_t::replace));
  }
  co_return id->get<std::string>();
}

asio::awaitable<std::vector<json>> OpencodeClient::list_sessions() {
  auto req_ = make(endpoint_, "GET", "/session");
  auto r = co_await call(*http_, req_, "GET /session 失败: ");
  json v = parse_or(r.body, "解析 /session 响应失败: ");
  std::vector<json> out;
  if (v.is_array()) out.assign(v.begin(), v.end());
  co_return out;
}

asio::awaitable<std::vector<json>> OpencodeClient::session_messages(std::string session_id) {
  auto req_ = make(endpoint_, "GET", session_path(session_id, "message"));
  auto r = co_await call(*http_, req_, "GET message 失败: ");
  json v = parse_or(r.body, "解析 message 响应失败: ");
  std::vector<json> out;
  if (v.is_array()) out.assign(v.begin(), v.end());
  co_return out;
}

asio::awaitable<void> OpencodeClient::prompt_async(std::string session_id, std::string body) {
  auto req = make(endpoint_, "POST", session_path(session_id, "prompt_async"), std::move(body));
  auto r = co_await call(*http_, req, "POST prompt_async 失败: ");
  if (!success(r.status)) throw AppError::internal("prompt_async 非成功状态: " + r.status_text);
}

asio::awaitable<void> OpencodeClient::command(std::string session_id, std::string name, std::string arguments) {
  json body = {{"arguments", arguments}, {"command", name}};
  auto req = make(endpoint_, "POST", session_path(session_id, "command"), body.dump());
  auto r = co_await call(*http_, req, "POST command 失败: ");
  if (!success(r.status)) throw AppError::internal("command 非成功状态: " + r.status_text);
  parse_or(r.body, "解析 command 响应失败: ");
}

asio::awaitable<bool> OpencodeClient::abort(std::string session_id) {
  auto req = make(endpoint_, "POST", session_path(session_id, "abort"));
  auto r = co_await call(*http_, req, "POST abort 失败: ");
  json v = parse_or(r.body, "解析 abort 响应失败: ");
  co_return v.is_boolean() && v.get<bool>();
}

asio::awaitable<void> OpencodeClient::reply_permission(std::string session_id, std::string permission_id, bool allow) {
  json body = {{"response", allow ? "once" : "reject"}};
  std::string path = session_path(session_id, "permissions/" + http::encode_path_segment(permission_id));
  auto req_ = make(endpoint_, "POST", path, body.dump());
  auto r = co_await call(*http_, req_, "POST permissions 失败: ");
  if (!success(r.status)) throw AppError::internal("permissions 非成功状态: " + r.status_text);
}

asio::awaitable<void> OpencodeClient::reply_question(std::string question_id, json answers) {
  json body = {{"answers", std::move(answers)}};
  auto req = make(endpoint_, "POST", "/question/" + http::encode_path_segment(question_id) + "/reply", body.dump());
  auto r = co_await call(*http_, req, "POST question reply 失败: ");
  if (!success(r.status)) throw AppError::internal("question reply 非成功状态: " + r.status_text);
}

asio::awaitable<void> OpencodeClient::reject_question(std::string question_id) {
  auto req = make(endpoint_, "POST", "/question/" + http::encode_path_segment(question_id) + "/reject", "");
  auto r = co_await call(*http_, req, "POST question reject 失败: ");
  if (!success(r.status)) throw AppError::internal("question reject 非成功状态: " + r.status_text);
}

asio::awaitable<json> OpencodeClient::message_sync(std::string session_id, std::string body) {
  auto req = make(endpoint_, "POST", session_path(session_id, "message"), std::move(body));
  auto r = co_await call(*http_, req, "POST message 失败: ");
  if (!success(r.status)) throw AppError::internal("message 非成功状态: " + r.status_text + "; " + r.body);
  co_return parse_or(r.body, "解析 message 响应失败: ");
}

asio::awaitable<std::optional<json>> OpencodeClient::message_sync_within(std::string session_id, std::string body,
                                                                         std::chrono::milliseconds limit) {
  auto req = make(endpoint_, "POST", session_path(session_id, "message"), std::move(body));
  req.total_timeout = limit;
  http::Response r;
  try {
    r = co_await http_->send(req);
  } catch (const http::TransportError& e) {
    if (e.timed_out()) co_return std::nullopt;
    throw AppError::internal(std::string("POST message 失败: ") + e.what());
  }
  if (!success(r.status)) throw AppError::internal("message 非成功状态: " + r.status_text + "; " + r.body);
  co_return parse_or(r.body, "解析 message 响应失败: ");
}

asio::awaitable<void> OpencodeClient::delete_session(std::string session_id) {
  auto req_ = make(endpoint_, "DELETE", session_path(session_id));
  auto r = co_await call(*http_, req_, "DELETE session 失败: ");
  parse_or(r.body, "解析 delete session 响应失败: ");
}

asio::awaitable<void> OpencodeClient::subscribe_events(std::function<bool(std::string_view)> on_chunk,
                                                       std::chrono::seconds idle) {
  auto req = make(endpoint_, "GET", "/event");
  req.headers.emplace_back("Accept", "text/event-stream");
  req.idle_timeout = idle;
  co_await http_->stream(req, on_chunk);
}

asio::awaitable<std::string> OpencodeClient::fork_session(std::string session_id, std::optional<std::string> directory,
                                                          std::optional<std::string> message_id) {
  std::string path = session_path(session_id, "fork");
  if (directory) path += "?directory=" + http::encode_query_value(*directory);
  json body = json::object();
  if (message_id) body["messageID"] = *message_id;
  auto req = make(endpoint_, "POST", path, body.dump());
  auto r = co_await call(*http_, req, "POST fork 失败: ");
  if (!success(r.status)) throw AppError::internal("fork 非成功状态: " + r.status_text);
  json v = parse_or(r.body, "解析 fork 响应失败: ");
  auto id = v.is_object() ? v.find("id") : v.end();
  if (!v.is_object() || id == v.end() || !id->is_string()) {
    throw AppError::internal("POST fork 响应缺 id: " + v.dump(-1, ' ', false, json::error_handler_t::replace));
  }
  co_return id->get<std::string>();
}

asio::awaitable<void> OpencodeClient::revert_session(std::string session_id, std::string message_id) {
  json body = {{"messageID", message_id}};
  auto req = make(endpoint_, "POST", session_path(session_id, "revert"), body.dump());
  auto r = co_await call(*http_, req, "POST revert 失败: ");
  if (!success(r.status)) throw AppError::internal("revert 非成功状态: " + r.status_text);
}

std::optional<std::string> opencode_nth_user_message_id(const std::vector<json>& messages, uint64_t k) {
  uint64_t seen = 0;
  for (const auto& m : messages) {
    if (!m.is_object()) continue;
    auto info = m.find("info");
    if (info == m.end() || !info->is_object()) continue;
    auto role = info->find("role");
    if (role == info->end() || !role->is_string() || role->get<std::string>() != "user") continue;
    if (seen++ != k) continue;
    auto id = info->find("id");
    if (id == info->end() || !id->is_string()) return std::nullopt;
    return id->get<std::string>();
  }
  return std::nullopt;
}

uint64_t opencode_user_message_count(const std::vector<json>& messages) {
  uint64_t n = 0;
  for (const auto& m : messages) {
    if (!m.is_object()) continue;
    auto info = m.find("info");
    if (info == m.end() || !info->is_object()) continue;
    auto role = info->find("role");
    if (role != info->end() && role->is_string() && role->get_ref<const std::string&>() == "user") ++n;
  }
  return n;
}

std::string opencode_prompt_body(const std::optional<ModelChoice>& model, const std::optional<std::string>& agent,
                                 std::string_view text) {
  nlohmann::ordered_json body;
  if (model) {
    nlohmann::ordered_json m;
    m["providerID"] = model->provider_id;
    m["modelID"] = model->model_id;
    if (model->variant) m["variant"] = *model->variant;
    body["model"] = m;
  }
  if (agent) body["agent"] = *agent;
  nlohmann::ordered_json part;
  part["type"] = "text";
  part["text"] = std::string(text);
  body["parts"] = nlohmann::ordered_json::array({part});
  return body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

json opencode_ask_rules(const std::optional<std::string>& permission_setting) {
  json rules = json::array();
  if (permission_setting && *permission_setting == "ask") {
    for (const char* p : {"bash", "edit", "write"}) rules.push_back({{"action", "ask"}, {"pattern", "*"}, {"permission", p}});
  }
  return rules;
}

json opencode_session_body(const std::optional<ModelChoice>& model, const std::optional<std::string>& agent,
                           const std::optional<std::string>& permission_setting) {
  json body = json::object();
  if (agent) body["agent"] = *agent;
  if (model) {
    json m = {{"id", model->model_id}, {"providerID", model->provider_id}};
    if (model->variant) m["variant"] = *model->variant;
    body["model"] = m;
  }
  json rules = opencode_ask_rules(permission_setting);
  if (!rules.empty()) body["permission"] = rules;
  return body;
}

}  // namespace tw::opencode
