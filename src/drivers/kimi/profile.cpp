// Kimi Code's profile on the ACP driver: its names and texts, its session and settings in
// the task's kimi_* columns, its login, its launch environment, the alignment of its live
// session, the usage and log of its turns and the way its tool cards read.
#include "base/core/core.h"
#include "drivers/kimi/cli.h"
#include "drivers/kimi/kimi.h"
#include "drivers/launch/provider_lookup.h"
#include "store/task_family_config.h"
#include "store/tasks.h"

namespace tw::kimi {

std::shared_ptr<const acp::AcpProfile> kimi_profile(std::function<bool()> logged_in) {
  auto p = std::make_shared<acp::AcpProfile>();
  p->kind = store::CliKind::kKimi;
  p->cli = kKimiCli;
  p->label = "Kimi Code";
  p->short_name = "Kimi";
  p->process_word = "kimi";
  p->spawn_args = {"acp"};
  p->handshake_timeout = std::chrono::milliseconds(15000);
  p->not_ready_text =
      "Kimi Code 未登录,请先在 设置 → 模型供应商 → Kimi OAuth → 登录。Kimi 要求在账户中配置好第三方供应商后才可选用。";
  p->session_config = acp::AcpSessionConfig::kConfigOptions;
  // A model of Kimi Code's own goes through the login's provider row.
  p->proxy_fallback_provider = "kimi-oauth";

  p->stored_session = [](const store::Task& t) { return t.kimi_session_id; };
  p->store_session = [](store::Conn& c, int64_t id, std::string_view session) {
    store::set_kimi_session_id(c, id, session);
  };
  p->model = [](const store::Task& t) { return t.kimi_model; };
  p->thinking = [](const store::Task& t) { return t.kimi_thinking; };
  p->model_key = kimi_model_key;
  p->model_provider_id = [](const std::optional<std::string>& model) -> std::optional<std::string> {
    if (!model) return std::nullopt;
    return provider_lookup::parse_provider_model_ref(*model).first;
  };

  p->ready = logged_in ? std::move(logged_in) : std::function<bool()>([] { return false; });
  p->launch_env = [](const std::vector<store::ModelProvider>& providers, const std::optional<std::string>& model,
                     const std::optional<std::string>& thinking, int64_t task_id) {
    return kimi_launch_env(providers, model, thinking, task_id);
  };
  // The thinking level is not a live option: it is part of the launch.
  p->aligned_options = [](const store::Task& t) {
    std::vector<acp::AcpAlignedOption> out;
    for (const auto& [option, value] : {std::pair{"model", t.kimi_model}, std::pair{"mode", t.kimi_mode}})
      if (value) out.push_back({option, *value, kimi_config_target(option, *value)});
    return out;
  };

  p->last_usage = [](const std::string& session_id) -> std::optional<session::Usage> {
    auto dir = read_kimi_session_index(session_id);
    if (!dir) return std::nullopt;
    return read_last_kimi_usage(*dir);
  };
  p->silent_turn_note = [](std::optional<std::chrono::system_clock::time_point> since) {
    auto message = kimi_log_error_since(since);
    return message ? "Kimi 本轮未产生任何输出;CLI 日志错误:" + *message
                   : std::string("Kimi 本轮未产生任何输出(LLM 请求可能失败:供应商配置/网络/配额,详见 "
                                 "~/.kimi-code/logs/kimi-code.log)");
  };
  // Kimi Code's sub-agent tool is the window's Task card, and its file tools take "path"
  // where the window's cards read "file_path".
  p->tool_display_name = [](std::string_view title) {
    return title == "Agent" ? std::string("Task") : std::string(title);
  };
  p->normalize_tool_input = [](std::string_view name, nlohmann::json& input) {
    if (!input.is_object()) return;
    if (name != "Read" && name != "Write" && name != "Edit") return;
    auto it = input.find("path");
    if (it == input.end()) return;
    nlohmann::json value = *it;
    input.erase(it);
    if (!input.contains("file_path")) input["file_path"] = std::move(value);
  };
  return p;
}

}  // namespace tw::kimi
