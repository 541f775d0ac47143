// Forking a Pi task: its session file is copied through user message N into a new file
// beside it, which the new task's first send resumes. Pi's session tree is never cut in
// place, so editing and resending a message is refused.
#include "dispatch/blocking.h"
#include "dispatch/state.h"
#include "drivers/pi/pi.h"
#include "store/task_family_config.h"

namespace tw::pi {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kPiNoRewind =
    "Pi 对话已使用 JSONL RPC；会话树分叉尚未接入，请先在 Pi 中开启新会话";

std::string task_str(int64_t id) { return std::to_string(id); }

void remove_quietly(const std::filesystem::path& p) {
  std::error_code ec;
  std::filesystem::remove_all(p, ec);
}

}  // namespace

asio::awaitable<store::Task> PiAgent::fork_to_new_session(dispatch::App& app, state::AppState& st,
                                                          store::Task source, uint32_t through) {
  const int64_t task_id = source.id;
  std::optional<std::string> stored;
  {
    auto conn = st.db->lock();
    stored = pi_session_path_get(*conn, task_id);
  }
  auto file = path_if_exists(stored);
  if (!file) throw AppError::not_found("no pi session for task " + task_str(task_id));
  auto copy = [file = *file, through] { return fork_pi_session_file(file, through).string(); };
  std::string forked = co_await dispatch::on_blocking(app, copy);

  store::Task created;
  bool committed = false;
  try {
    auto conn = st.db->lock();
    store::Task src = store::get_task(*conn, task_id);
    // The row, its session file and its Pi settings appear together or not at all.
    store::in_transaction(*conn, [&] {
      created = store::insert_task(*conn, src.workspace_id, src.title + "（分叉）", src.model, src.effort,
                                   src.permission_mode, store::CliKind::kPi, std::nullopt, std::nullopt);
      pi_session_path_set(*conn, created.id, forked);
      store::set_pi_config(*conn, created.id, src.pi_provider, src.pi_model, src.pi_thinking);
    });
    committed = true;
    created = store::get_task(*conn, created.id);
  } catch (...) {
    // No task points at the copy when the rows did not land.
    if (!committed) remove_quietly(forked);
    throw;
  }
  log_line("[fork-new]", "pi task " + task_str(task_id) + " -> new task " + task_str(created.id) + " session " +
                             forked);
  co_return created;
}

asio::awaitable<void> PiAgent::fork_at_user_message(dispatch::App&, state::AppState&, driver::TaskRef, uint32_t) {
  throw AppError::invalid(std::string(kPiNoRewind));
  co_return;
}

}  // namespace tw::pi
