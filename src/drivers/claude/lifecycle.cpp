// How processes end: stop (restart, stop command, fork, TUI take-over), stop-all at exit,
// and the idle reaper. Each removes the record first, aborts its tasks, then kills.
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "drivers/claude/driver.h"
#include "platform/proc_tree.h"

namespace tw::claude {

namespace {
void abort_tasks(ClaudeProcess& proc) {
  if (proc.reader_task) proc.reader_task->abort();
  if (proc.tail_task) proc.tail_task->abort();
}
}  // namespace

asio::awaitable<std::optional<std::set<std::string>>> ClaudeDriver::stop_claude_process(int64_t task_id) {
  std::unique_ptr<ClaudeProcess> proc = procs_.take(task_id);
  if (!proc) co_return std::nullopt;
  // Only a turn still in flight has a prompt to roll back; between turns every prompt in
  // the transcript belongs to a finished turn.
  const bool in_turn = proc->turn_state != TurnState::kIdle;
  abort_tasks(*proc);
  fail_running_bg_tasks(task_id, running_bg_tasks(*proc));
  if (proc->child) co_await platform::kill_process_tree_async(*proc->child);
  if (!in_turn) co_return std::nullopt;
  co_return std::move(proc->prompt_ids);
}

asio::awaitable<size_t> ClaudeDriver::stop_all_claude_processes() {
  ClaudeProcesses::Map all = procs_.take_all();
  for (auto& [id, proc] : all) {
    abort_tasks(*proc);
    if (proc->child) co_await platform::kill_process_tree_async(*proc->child);
    proc.reset();
  }
  co_return all.size();
}

asio::awaitable<size_t> ClaudeDriver::reap_idle_once(std::chrono::steady_clock::time_point now,
                                                     std::chrono::steady_clock::duration idle_limit) {
  auto idle = [&](const ClaudeProcess& proc) {
    return proc.turn_state == TurnState::kIdle && running_bg_tasks(proc).empty() &&
           now - proc.last_active > idle_limit;
  };
  std::vector<int64_t> selected;
  procs_.with([&](auto& map) {
    for (const auto& [id, proc] : map) {
      if (idle(*proc)) selected.push_back(id);
    }
  });
  size_t reaped = 0;
  for (int64_t task_id : selected) {
    // Ending an earlier pick takes time, in which a send may have started a turn here:
    // only a process still idle as it is taken goes.
    std::unique_ptr<ClaudeProcess> proc = procs_.take_if(task_id, idle);
    if (!proc) continue;
    abort_tasks(*proc);
    if (proc->child) co_await platform::kill_process_tree_async(*proc->child);
    if (proc->pending_send) emit_user_send_canceled(task_id, proc->pending_send->ordinal);
    ++reaped;
  }
  co_return reaped;
}

asio::awaitable<void> ClaudeDriver::reap_idle_claude_processes() {
  auto self = shared_from_this();
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    co_await reap_idle_once(std::chrono::steady_clock::now());
    timer.expires_after(std::chrono::seconds(60));
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace tw::claude
