// Hermes' profile on the ACP driver: its names and texts, its session and model in the
// task's hermes_* columns, its provider check, config.yaml's model block before a start,
// the stall notice and the usage its prompt results carry.
#include "base/core/core.h"
#include "base/text/text.h"
#include "drivers/hermes/cli.h"
#include "drivers/hermes/hermes.h"
#include "store/task_family_config.h"
#include "store/tasks.h"

namespace tw::hermes {

std::shared_ptr<const acp::AcpProfile> hermes_profile() {
  auto p = std::make_shared<acp::AcpProfile>();
  p->kind = store::CliKind::kHermes;
  p->cli = kHermesCli;
  p->label = "Hermes";
  p->short_name = "Hermes";
  // The driver's own errors have always named the process so for Hermes tasks too.
  p->process_word = "kimi";
  p->spawn_args = {"acp", "--accept-hooks"};
  // Never inherited: the provider Hermes starts with is the one config.yaml names.
  p->unset_env = {"GEMINI_API_KEY", "GOOGLE_API_KEY"};
  // A Hermes handshake may take minutes.
  p->handshake_timeout = std::chrono::milliseconds(180000);
  p->not_ready_text = "Hermes 未配置模型供应商,请先在 设置 → Hermes 或运行 `hermes setup` 配置 provider 与 API Key。";
  p->stall_notice = std::string(kHermesStallNotice);
  p->session_config = acp::AcpSessionConfig::kModesAndModels;
  p->usage_in_prompt_result = true;
  // The window's Hermes list is the whole palette, sent again with each advertisement.
  p->announces_commands = true;

  p->stored_session = [](const store::Task& t) { return t.hermes_session_id; };
  p->store_session = [](store::Conn& c, int64_t id, std::string_view session) {
    store::set_hermes_session_id(c, id, session);
  };
  p->model = [](const store::Task& t) { return t.hermes_model; };
  p->model_key = [](const std::optional<std::string>& model,
                    const std::optional<std::string>&) -> std::optional<std::string> {
    if (!model) return std::nullopt;
    std::string t(helpers::trim_unicode(*model));
    if (t.empty()) return std::nullopt;
    return t;
  };
  p->model_provider_id = [](const std::optional<std::string>& model) -> std::optional<std::string> {
    if (auto split = acp::split_provider_model(model)) return split->first;
    return std::nullopt;
  };

  p->ready = [] { return hermes_provider_configured(); };
  // Hermes takes a provider's model from config.yaml, never from its environment: the
  // model block is pointed at it before the start.
  p->launch_env = [](const std::vector<store::ModelProvider>& providers, const std::optional<std::string>& model,
                     const std::optional<std::string>&, int64_t task_id) {
    check_hermes_launch_model(providers, model);
    if (auto split = acp::split_provider_model(model)) {
      for (auto& row : providers) {
        if (row.id != split->first) continue;
        hermes_write_model_block(row, split->second);
        log_line("[hermes " + std::to_string(task_id) + "]",
                 "改写 config.yaml model 块: provider=" + split->first + " model=" + split->second);
        break;
      }
    }
    return std::vector<std::pair<std::string, std::string>>{};
  };
  p->silent_turn_note = [](std::optional<std::chrono::system_clock::time_point>) {
    return std::string("Hermes 本轮未产生任何输出(LLM 请求可能失败:供应商配置/网络/配额,详见 ~/.hermes/logs)");
  };
  return p;
}

}  // namespace tw::hermes
