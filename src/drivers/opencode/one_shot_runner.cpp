// The OpenCode one-shot: a throw-away session on the folder's pooled OpenCode server.
#include <nlohmann/json.hpp>

#include "dispatch/state.h"
#include "drivers/launch/launch.h"
#include "drivers/opencode/one_shot.h"
#include "drivers/opencode/opencode.h"

namespace tw::opencode {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kOneshotSessionTitle = "tarnwheel-commit-message-oneshot";

}  // namespace

std::vector<std::string> collect_text_blocks(const Json& parts) {
  std::vector<std::string> out;
  if (!parts.is_array()) return out;
  for (const auto& p : parts) {
    if (!p.is_object()) continue;
    auto type = p.find("type");
    auto text = p.find("text");
    if (type == p.end() || !type->is_string() || *type != "text") continue;
    if (text == p.end() || !text->is_string()) continue;
    out.push_back(text->get<std::string>());
  }
  return out;
}

std::string join_text_blocks(const Json& parts) {
  std::string out;
  for (const auto& t : collect_text_blocks(parts)) out += t;
  return out;
}

Json opencode_oneshot_body(const std::optional<send::ModelSelection>& pair, std::string_view prompt) {
  Json body = Json::object();
  if (pair) body["model"] = {{"providerID", pair->provider_id}, {"modelID", pair->model_id}};
  body["parts"] = Json::array({{{"type", "text"}, {"text", std::string(prompt)}}});
  return body;
}

Json opencode_oneshot_permission_rules() {
  // A tool the model asks for would wait for an answer nobody gives, for ever; a one-shot
  // only writes text, and its prompt holds a diff anyone who can push controls.
  return Json::array({{{"permission", "*"}, {"pattern", "*"}, {"action", "deny"}}});
}

asio::awaitable<std::string> run_opencode_oneshot(dispatch::App& app, std::optional<store::Task> task,
                                                  std::string folder, std::string prompt,
                                                  std::chrono::milliseconds limit) {
  auto st = app.try_state<state::AppState>();
  if (!st) throw AppError::internal("state not available");
  OpencodeServerEnv server_env;
  std::optional<send::ModelSelection> pair;
  {
    auto c = st->db->lock();
    if (task) {
      server_env = opencode_server_env(app, *c, *task);
      pair = send::provider_model_pair(task->opencode_provider_id, task->opencode_provider_model,
                                       task->opencode_model);
    } else {
      server_env.env = store::get_env_vars(*c);
      auto rows = store::load_model_providers(*c);
      server_env.proxy = send::task_provider_proxy_env(rows, std::nullopt, send::global_proxy_for_send(app));
    }
  }
  install(app);
  auto pool = app.try_state<OpencodePool>();
  if (!pool) throw AppError::internal("OpenCode 驱动未启动");
  OpencodeEndpoint endpoint =
      co_await pool->ensure_opencode_server(folder, std::move(server_env.env), std::move(server_env.proxy));
  while (!endpoint.base_url.empty() && endpoint.base_url.back() == '/') endpoint.base_url.pop_back();
  OpencodeClient client(co_await asio::this_coro::executor, endpoint);
  Json session_body = Json::object();
  session_body["title"] = std::string(kOneshotSessionTitle);
  session_body["permission"] = opencode_oneshot_permission_rules();
  const std::string session = co_await client.create_session(std::move(session_body));

  std::optional<Json> reply;
  std::exception_ptr failure;
  try {
    reply = co_await client.message_sync_within(session, opencode_oneshot_body(pair, prompt).dump(), limit);
    if (!reply) {
      // The turn goes on on the server until it is told to stop.
      try {
        co_await client.abort(session);
      } catch (const std::exception& e) {
        log_line("[opencode-oneshot]", std::string("中止临时 session ") + session + " 失败(非致命): " + e.what());
      }
      throw AppError::internal("生成提交消息超时");
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // The throw-away session goes whatever the message gave.
  try {
    co_await client.delete_session(session);
  } catch (const std::exception& e) {
    log_line("[opencode-oneshot]", std::string("清理临时 session ") + session + " 失败(非致命): " + e.what());
  }
  if (failure) std::rethrow_exception(failure);
  auto parts = reply->is_object() ? reply->find("parts") : reply->end();
  if (!reply->is_object() || parts == reply->end() || !parts->is_array()) {
    throw AppError::internal("解析 message 响应失败: 缺少 parts");
  }
  co_return join_text_blocks(*parts);
}

namespace {

class OpencodeOneShot final : public driver::OneShotRunner {
 public:
  asio::awaitable<std::string> run_one_shot(dispatch::App& app, store::CliKind, std::optional<store::Task> task,
                                            std::string folder, std::string prompt) override {
    co_return co_await run_opencode_oneshot(app, std::move(task), std::move(folder), std::move(prompt));
  }
};

}  // namespace

driver::OneShotRunner* OpencodeAgent::one_shot_runner() {
  static OpencodeOneShot runner;
  return &runner;
}

}  // namespace tw::opencode
