// How app-servers end: stop (stop command, restart, deletion), stop-all at exit, and the
// idle reaper. Each removes the record first, aborts its reader, then ends the tree.
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "drivers/codex/codex.h"
#include "platform/proc_tree.h"

namespace tw::codex {

asio::awaitable<void> CodexDriver::end_process(std::unique_ptr<CodexProcess> proc) {
  if (proc->reader_task) proc->reader_task->abort();
  // What the server's commands and their sandbox wrappers leave comes back to us to reap.
  if (proc->child) co_await platform::end_process_tree_and_reap(*proc->child);
  if (proc->link) proc->link->close_all();
}

asio::awaitable<void> CodexDriver::stop_codex_process(int64_t task_id) {
  CodexPendingApprovals approvals;
  procs_.with_task(task_id, [&](CodexProcess& p) { approvals = p.pending_approvals; });
  // Approvals still waiting are declined, never left for a process that is going.
  if (!approvals.empty()) co_await decline_approvals(task_id, std::move(approvals));
  std::unique_ptr<CodexProcess> proc = procs_.take(task_id);
  if (!proc) co_return;
  co_await end_process(std::move(proc));
}

void CodexDriver::mark_mcp_servers_stale() {
  procs_.with([](CodexProcesses::Map& map) {
    for (auto& [task_id, p] : map) p->mcp_servers_stale = true;
  });
}

asio::awaitable<size_t> CodexDriver::stop_all_codex_processes() {
  CodexProcesses::Map all = procs_.take_all();
  size_t n = all.size();
  for (auto& [id, proc] : all) co_await end_process(std::move(proc));
  co_return n;
}

asio::awaitable<size_t> CodexDriver::reap_idle_once(std::chrono::steady_clock::time_point now,
                                                    std::chrono::steady_clock::duration idle_limit) {
  auto idle = [&](const CodexProcess& p) {
    return p.turn_state == CodexTurnState::kIdle && now - p.last_activity > idle_limit;
  };
  std::vector<std::unique_ptr<CodexProcess>> taken;
  procs_.with([&](auto& map) {
    for (auto it = map.begin(); it != map.end();) {
      if (idle(*it->second)) {
        taken.push_back(std::move(it->second));
        it = map.erase(it);
      } else {
        ++it;
      }
    }
  });
  size_t n = taken.size();
  for (auto& proc : taken) co_await end_process(std::move(proc));
  co_return n;
}

asio::awaitable<void> CodexDriver::reap_idle_codex_processes() {
  auto self = shared_from_this();
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    co_await reap_idle_once(std::chrono::steady_clock::now());
    timer.expires_after(std::chrono::seconds(60));
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace tw::codex
