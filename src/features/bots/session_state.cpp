#include "base/core/core.h"
#include "features/bots/session_state.h"
#include "store/bots.h"

namespace tw::bots {

void BotSessionState::set_pending(const std::string& bot_id, const std::string& user_id, BotPending pending) {
  std::lock_guard lock(pending_mu_);
  pending_.insert_or_assign({bot_id, user_id}, std::move(pending));
}

std::optional<BotPending> BotSessionState::get_pending(const std::string& bot_id, const std::string& user_id) const {
  std::lock_guard lock(pending_mu_);
  auto it = pending_.find({bot_id, user_id});
  if (it == pending_.end()) return std::nullopt;
  return it->second;
}

void BotSessionState::clear_pending(const std::string& bot_id, const std::string& user_id) {
  std::lock_guard lock(pending_mu_);
  pending_.erase({bot_id, user_id});
}

void BotSessionState::set_task_owner(int64_t task_id, std::string bot_id, std::string user_id) {
  std::lock_guard lock(owner_mu_);
  owners_.insert_or_assign(task_id, TaskOwner{std::move(bot_id), std::move(user_id)});
}

std::optional<TaskOwner> BotSessionState::owner_of_task(int64_t task_id) const {
  std::lock_guard lock(owner_mu_);
  auto it = owners_.find(task_id);
  if (it == owners_.end()) return std::nullopt;
  return it->second;
}

void BotSessionState::clear_task_owner(int64_t task_id) {
  std::lock_guard lock(owner_mu_);
  owners_.erase(task_id);
}

void BotSessionState::rebuild_owner(const store::StoreHandle& db) {
  auto conn = db.lock();
  std::vector<store::BotSessionTask> rows;
  try {
    rows = store::list_bot_session_tasks(*conn);
  } catch (const std::exception& e) {
    log_line("[bots]", std::string("rebuild_owner failed: ") + e.what());
    return;
  }
  std::lock_guard lock(owner_mu_);
  for (auto& r : rows) owners_.insert_or_assign(r.task_id, TaskOwner{std::move(r.bot_id), std::move(r.user_id)});
}

std::shared_ptr<BotSessionState> new_bot_session_state() { return std::make_shared<BotSessionState>(); }

}  // namespace tw::bots
