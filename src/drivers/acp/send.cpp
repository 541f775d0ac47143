// One user turn of a task of a family built on ACP, written to the task's agent as
// session/prompt. The driver carries the turn from there to its end.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "base/core/core.h"
#include "dispatch/app.h"
#include "dispatch/state.h"
#include "drivers/acp/acp.h"
#include "drivers/agent_io/checkpoint.h"
#include "drivers/agent_io/turn.h"
#include "store/tasks.h"
#include "store/workspaces.h"

namespace tw::acp {

namespace asio = boost::asio;
using store::TaskStatus;

namespace {

void acp_flush_text_block(std::string& buffer, Json& blocks) {
  if (buffer.empty()) return;
  blocks.push_back(Json{{"type", "text"}, {"text", buffer}});
  buffer.clear();
}

}  // namespace

Json acp_prompt_blocks(const std::vector<session::DisplaySegment>& segments) {
  Json blocks = Json::array();
  std::string buffer;
  for (auto& s : segments) {
    std::visit(
        [&](auto& seg) {
          using T = std::decay_t<decltype(seg)>;
          if constexpr (std::is_same_v<T, session::seg::Text>) {
            buffer += seg.text;
          } else if constexpr (std::is_same_v<T, session::seg::File>) {
            buffer += "@" + seg.abs_path + " ";
          } else if constexpr (std::is_same_v<T, session::seg::Cmd>) {
            buffer += "/" + seg.name + " ";
          } else if constexpr (std::is_same_v<T, session::seg::Audio>) {
            buffer += seg.transcript;
          } else if constexpr (std::is_same_v<T, session::seg::WebElement>) {
            buffer += "[网页元素]";
          } else if constexpr (std::is_same_v<T, session::seg::Image>) {
            acp_flush_text_block(buffer, blocks);
            blocks.push_back(Json{{"type", "image"}, {"data", seg.data_base64}, {"mimeType", seg.mime}});
          }
        },
        s);
  }
  acp_flush_text_block(buffer, blocks);
  if (blocks.empty()) blocks.push_back(Json{{"type", "text"}, {"text", ""}});
  return blocks;
}

std::optional<send::ProxyEnv> acp_prompt_proxy_env(std::span<const store::ModelProvider> rows, const AcpProfile& profile,
                                                   const std::optional<std::string>& model,
                                                   const std::optional<send::ProxyEnv>& global) {
  const store::ModelProvider* chosen = nullptr;
  std::optional<std::string> id;
  if (model && profile.model_provider_id) id = profile.model_provider_id(model);
  if (id)
    for (auto& r : rows)
      if (r.id == *id) {
        chosen = &r;
        break;
      }
  return send::provider_proxy_env(rows, chosen, profile.proxy_fallback_provider, global);
}

asio::awaitable<void> AcpAgent::send_turn(dispatch::App& app, state::AppState& st, driver::TaskRef ref,
                                          const std::vector<session::MessagePart>&,
                                          const std::vector<session::DisplaySegment>& segments,
                                          std::optional<uint32_t> user_ordinal) {
  const int64_t task_id = ref.task_id;
  auto agents = app.try_state<AcpDriver>();
  if (!agents) throw AppError::internal("AppState 不可用");
  if (agents->turn_in_flight(task_id)) throw AppError::invalid(profile_->label + " 当前仍有一轮在运行");
  const std::optional<send::ProxyEnv> global = send::global_proxy_for_send(app);
  AcpLaunch launch;
  launch.profile = profile_;
  // 1. One hold of the store: the task, its folder, its variables and proxy, running.
  //    Running that is stored but that no turn backs yet is put back when the rest of the
  //    hold fails.
  agent_io::RunningMark mark(*st.db, app.events(), task_id, agent_io::RunningBefore::kBecomesIdle, "[send]");
  {
    auto c = st.db->lock();
    auto task = store::get_task(*c, task_id);
    std::optional<std::string> ws_path;
    for (auto& w : store::list_workspaces(*c))
      if (w.id == task.workspace_id) ws_path = w.path;
    if (!ws_path) throw AppError::not_found("workspace");
    mark.mark(*c, task.status);
    store::touch_task_activity(*c, task_id);
    launch.env = store::get_env_vars(*c);
    auto rows = store::load_model_providers(*c);
    auto proxy = acp_prompt_proxy_env(rows, *profile_, profile_->model ? profile_->model(task) : std::nullopt, global);
    if (proxy) {
      launch.proxy_url = proxy->url;
      launch.no_proxy = proxy->extra_no_proxy;
    }
    launch.cwd = task.worktree_path ? *task.worktree_path : *ws_path;
  }
  // From here a failure ends the turn in error, unless another send's turn took it.
  mark.show();
  mark.hand_over();
  co_await agent_io::capture_send_checkpoint(app, *st.db, st.data_dir, task_id, launch.cwd, user_ordinal);
  Json blocks = acp_prompt_blocks(segments);

  std::optional<AppError> failure;
  bool turn_taken = false;
  try {
    co_await agents->ensure_acp_process(task_id, std::move(launch));
    co_await agents->send_prompt(profile_, task_id, std::move(blocks), user_ordinal);
  } catch (const AppError& e) {
    failure = e;
    // Two sends that raced past the first check: the other one's turn runs, and its
    // status is left to it.
    turn_taken = e.kind() == AppError::Kind::kInvalid && e.text().ends_with("当前仍有一轮在运行");
  } catch (const std::exception& e) {
    failure = AppError::internal(e.what());
  }
  if (failure && turn_taken) throw *failure;
  if (failure) {
    agent_io::fail_shown_send(*st.db, app.events(), task_id, [&] {
      if (auto em = app.try_state<session::TaskEventEmitter>())
        em->emit_task_event(std::to_string(task_id), session::ev::Result{true});
    }, app.io().get_executor());
    throw *failure;
  }
}

}  // namespace tw::acp
