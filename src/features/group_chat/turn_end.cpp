// The end of a member's turn: its reply is stored and announced, then the members it
// mentioned are queued (or, past the chat's context threshold, a handover comes first).
#include <algorithm>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/core/core.h"
#include "dispatch/app.h"
#include "features/group_chat/manager.h"
#include "store/providers.h"

namespace tw::group_chat {

namespace asio = boost::asio;

namespace {

std::string display_name_in(const RosterPairs& pairs, const std::string& member_id) {
  for (const auto& [id, name] : pairs) if (id == member_id) return name;
  return member_id;
}
}  // namespace

std::string failed_reply_text(const std::optional<std::string>& reason) {
  if (!reason || store::trim_unicode(*reason).empty()) return std::string(kNoText);
  return "(本轮回复失败：" + store::trim_unicode(*reason) + ")";
}

std::string failed_send_text(const std::exception& e) {
  // An invalid-input error carries the user-facing sentence alone; the others read best with
  // their kind ("not found: workspace").
  auto* app_error = dynamic_cast<const AppError*>(&e);
  std::string reason = app_error && app_error->kind() == AppError::Kind::kInvalid ? app_error->text() : e.what();
  reason = store::trim_unicode(reason);
  return reason.empty() ? "(发送失败)" : "(发送失败：" + reason + ")";
}

void GroupChatManager::finish_member_turn(int64_t task_id, int64_t group_id, const std::string& member_id,
                                          bool is_error) {
  // The queue as it stands before this end: a joined commit that later fails takes back
  // what the end decided and ends the turn as failed instead.
  std::optional<GroupRuntime> before = runtime_snapshot(group_id);
  std::optional<UnsavedReply> reply;  // what the running message is to hold
  auto take_back_on_failure = [&] {
    store_->after_commit({}, [self = shared_from_this(), task_id, group_id, member_id, before, reply](const std::string& why) {
      self->restore_runtime(group_id, before);
      self->turn_end_not_stored(task_id, group_id, member_id, reply, why);
    });
  };
  std::optional<std::string> text, thinking_raw;
  std::optional<std::vector<store::GroupSegment>> segments;
  std::optional<int64_t> running_message;
  std::optional<std::string> failure;
  bool was_handover = false;
  bool sending = false;
  std::optional<SeenMark> seen;
  {
    std::lock_guard lock(mu_);
    if (auto n = state_.reply_errors.extract(task_id)) failure = std::move(n.mapped());
    sending = state_.sending.contains(task_id);
    // A turn that failed while its send is still out leaves the mark to the sender, which
    // stores it only when the prompt went out.
    if (!(is_error && sending)) {
      if (auto n = state_.seen_on_reply.extract(task_id)) seen = std::move(n.mapped());
    }
    if (auto n = state_.reply_text.extract(task_id)) text = std::move(n.mapped());
    if (auto n = state_.reply_thinking.extract(task_id)) thinking_raw = std::move(n.mapped());
    if (auto n = state_.reply_segments.extract(task_id)) segments = std::move(n.mapped());
    if (auto n = state_.running_messages.extract(task_id)) running_message = n.mapped();
    was_handover = state_.handover_pending.erase(task_id) > 0;
  }
  std::string content = text ? store::trim_unicode(*text) : std::string();
  std::optional<std::string> thinking;
  if (thinking_raw) {
    std::string t = store::trim_unicode(*thinking_raw);
    if (!t.empty()) thinking = std::move(t);
  }
  if (segments) {
    trim_segments(*segments);
    if (segments->empty()) segments.reset();
  }

  // An unreadable roster cannot say who was mentioned. Rather than leave the member running
  // for good (and the chat never idle), the reply is kept without mentions and the member
  // leaves its batch relaying nothing.
  RosterPairs pairs;
  bool roster_read = true;
  try {
    auto conn = store_->lock();
    for (auto& e : store::list_group_roster(*conn, group_id)) pairs.emplace_back(e.member.id, e.member.name);
  } catch (const std::exception&) {
    roster_read = false;
  }
  const std::string display_name = display_name_in(pairs, member_id);

  MentionSet relay;
  if (was_handover) {
    {
      std::lock_guard lock(mu_);
      if (auto n = state_.handover_relays.extract(task_id)) relay = std::move(n.mapped());
    }
    take_back_on_failure();
    complete_handover(group_id, member_id, task_id, content, display_name, is_error);
    std::lock_guard lock(mu_);
    state_.context_ratios.erase(task_id);
  } else {
    MentionSet mentions = roster_read ? parse_mentions(content, pairs) : MentionSet{};
    std::vector<std::string> stored_mentions = mentions.ids;
    if (mentions.all) stored_mentions.insert(stored_mentions.begin(), "所有人");
    // A turn that failed before its send returned is finished by the sender, which has the reason.
    const bool left_to_sender = is_error && content.empty() && running_message && sending;
    std::optional<store::GroupMessage> stored;
    if (left_to_sender) {
      std::lock_guard lock(mu_);
      state_.failed_while_sending[task_id] = {*running_message, failure};
    } else {
      if (content.empty()) {
        content = is_error ? failed_reply_text(failure) : std::string(kNoText);
        if (segments) append_text_segment(*segments, content);
      }
      if (running_message) {
        reply = UnsavedReply{group_id, member_id, *running_message, content, stored_mentions, thinking, segments};
      }
      std::optional<std::string> refused;
      try {
        auto conn = store_->lock();
        // The reply and what its member has seen commit together; a mark that cannot be
        // stored costs the member a repeat of those messages, never the reply.
        store::in_transaction(*conn, [&] {
          if (seen) {
            try {
              store::in_transaction(*conn, [&] { advance_last_seen(*conn, *seen); });
            } catch (const std::exception& e) {
              log_line("[group_chat]", "group " + std::to_string(group_id) + ": what " + member_id +
                                           " has seen not stored: " + e.what());
            }
          }
          if (running_message) {
            store::update_group_message(*conn, *running_message, content, stored_mentions, std::nullopt, thinking,
                                        segments);
            stored = store::get_group_message(*conn, *running_message);
          } else {
            stored = store::insert_group_message(*conn, {group_id, store::GroupAuthorKind::kMember, member_id,
                                                         content, stored_mentions, std::nullopt, thinking, segments});
          }
        });
      } catch (const AppError& e) {
        stored.reset();
        refused = e.text();
      } catch (const std::exception& e) {
        stored.reset();
        refused = e.what();
      }
      if (refused) {
        // Handled once the step is over, whatever becomes of the rest of it: inside a step
        // whose transaction the refusal cost, the store would refuse every read as well.
        auto handle = [self = shared_from_this(), task_id, group_id, member_id, reply, why = *refused] {
          self->turn_end_not_stored(task_id, group_id, member_id, reply, why);
        };
        store_->after_commit(handle, [handle](const std::string&) { handle(); });
        return;
      }
      take_back_on_failure();
    }
    if (stored) emit_group_transcript(*stored);

    if (!is_error && roster_read) {
      bool auto_compact = false;
      double threshold = 1.0;
      try {
        auto g = store::get_group_chat(*store_->lock(), group_id);
        auto_compact = g.auto_compact;
        threshold = g.compact_threshold;
      } catch (const std::exception& e) {
        log_line("[group_chat]",
                 "group " + std::to_string(group_id) + " unreadable, no handover this turn: " + e.what());
      }
      double ratio = 0.0;
      {
        std::lock_guard lock(mu_);
        if (auto it = state_.context_ratios.find(task_id); it != state_.context_ratios.end()) ratio = it->second;
      }
      if (auto_compact && ratio >= threshold && app_ && services_.send) {
        {
          std::lock_guard lock(mu_);
          state_.handover_relays[task_id] = mentions;
          state_.handover_pending.insert(task_id);
        }
        auto self = shared_from_this();
        spawn([self, task_id, group_id, member_id]() -> asio::awaitable<void> {
          try {
            co_await self->services_.send(task_id, std::string(kHandoverRequest));
          } catch (const std::exception&) {
            // A request that never went out has no turn whose end would release the parked
            // relay: the handover turn ends here without a summary (nothing was said, so
            // nothing is stored) and the parked relay runs.
            bool still_pending;
            {
              std::lock_guard lock(self->mu_);
              still_pending = self->state_.handover_pending.contains(task_id);
              self->state_.reply_text.erase(task_id);
            }
            if (still_pending) self->finish_member_turn(task_id, group_id, member_id, false);
          }
        });
        return;
      }
    }
    relay = mentions;
  }

  // Refresh the runtime and move the queue on.
  auto r = read_group(group_id);
  Actions actions;
  {
    std::lock_guard lock(mu_);
    GroupRuntime* rt = runtime_for_turn_end(r, group_id);
    if (!r) relay = {};  // the group unreadable: the member still leaves, relaying nothing
    if (rt) {
      if (!roster_read) relay = {};
      if (is_error) skip_failed_member(*rt, member_id, display_name, actions);
      else relay_mentions(*rt, member_id, relay, actions);
    }
  }
  apply_group_actions(group_id, std::move(actions));
}

void GroupChatManager::turn_end_not_stored(int64_t task_id, int64_t group_id, const std::string& member_id,
                                           const std::optional<UnsavedReply>& reply, const std::string& reason) {
  log_line("[group_chat]", "group " + std::to_string(group_id) + ": the end of " + member_id + "'s turn not stored: " + reason);
  {
    std::lock_guard lock(mu_);
    // A handover that was to follow this end never comes.
    state_.handover_pending.erase(task_id);
    state_.handover_relays.erase(task_id);
  }
  if (reply) {
    emit_group_event(MemberLink{group_id, member_id},
                     session::ev::SystemNote{"回复未能保存（" + reason + "），存储恢复可写后将自动补存。", std::string("error")});
    keep_unsaved_reply(*reply);
  }
  std::string name = member_id;
  try {
    name = store::get_group_member(*store_->lock(), member_id).name;
  } catch (const std::exception& e) {
    log_line("[group_chat]", "member " + member_id + " unreadable, named by its id: " + e.what());
  }
  auto r = read_group(group_id);
  Actions actions;
  {
    std::lock_guard lock(mu_);
    if (GroupRuntime* rt = runtime_for_turn_end(r, group_id)) skip_failed_member(*rt, member_id, name, actions);
  }
  apply_group_actions(group_id, std::move(actions));
}

void GroupChatManager::keep_unsaved_reply(UnsavedReply reply) {
  bool start = false;
  {
    std::lock_guard lock(mu_);
    state_.unsaved_replies[reply.message_id] = std::move(reply);
    start = !state_.reply_retry;
    state_.reply_retry = true;
  }
  if (start) retry_unsaved_replies(std::chrono::seconds(1));
}

void GroupChatManager::retry_unsaved_replies(std::chrono::milliseconds delay) {
  if (!app_) return;
  auto timer = std::make_shared<asio::steady_timer>(app_->io(), delay);
  timer->async_wait([timer, weak = weak_from_this(), delay](const boost::system::error_code& ec) {
    if (ec) return;  // the runtime is going down
    if (auto self = weak.lock()) self->store_unsaved_replies(delay);
  });
}

void GroupChatManager::store_unsaved_replies(std::chrono::milliseconds delay) {
  std::map<int64_t, UnsavedReply> todo;
  {
    std::lock_guard lock(mu_);
    todo = state_.unsaved_replies;
  }
  for (const auto& [id, r] : todo) {
    std::optional<store::GroupMessage> back;
    try {
      auto conn = store_->lock();
      // A message settled otherwise meanwhile (its chat deleted, the start-up repair) stays so.
      if (store::get_group_message(*conn, id).status == std::optional<std::string>("running")) {
        store::update_group_message(*conn, id, r.content, r.mentions, std::nullopt, r.thinking, r.segments);
        back = store::get_group_message(*conn, id);
      }
    } catch (const std::exception& e) {
      log_line("[group_chat]", "group " + std::to_string(r.group_id) + ": reply " + std::to_string(id) +
                                   " still not stored: " + e.what());
      break;
    }
    {
      std::lock_guard lock(mu_);
      state_.unsaved_replies.erase(id);
    }
    if (back) emit_group_transcript(*back);
  }
  {
    std::lock_guard lock(mu_);
    state_.reply_retry = !state_.unsaved_replies.empty();
    if (!state_.reply_retry) return;
  }
  retry_unsaved_replies(std::min<std::chrono::milliseconds>(delay * 2, std::chrono::seconds(30)));
}

void GroupChatManager::complete_handover(int64_t group_id, const std::string& member_id, int64_t task_id,
                                         const std::string& content, const std::string& display_name, bool is_error) {
  if (is_error || content.empty()) return;
  {
    std::lock_guard lock(mu_);
    state_.handover_summaries[{group_id, member_id}] = content;
    state_.fresh_starts.insert(task_id);
  }
  std::optional<store::GroupMessage> notice;
  try {
    auto conn = store_->lock();
    try {
      store::clear_all_session_ids(*conn, task_id);
      // A family may resume a session from a column of its own, which the call above keeps.
      if (app_) {
        for (const driver::FamilySettings* family : driver::each_family_settings(*app_)) {
          family->clear_kept_session(*conn, task_id);
        }
      }
    } catch (const std::exception& e) {
      log_line("[group_chat]",
               "task " + std::to_string(task_id) + ": sessions not cleared for the handover: " + e.what());
    }
    notice = store::insert_group_message(*conn, {group_id, store::GroupAuthorKind::kSystem, std::nullopt,
                                                 "♻️ 成员「" + display_name + "」已压缩记忆并继续。", {}, std::nullopt,
                                                 std::nullopt, std::nullopt});
  } catch (const std::exception& e) {
    log_line("[group_chat]", "group " + std::to_string(group_id) + ": handover notice not stored: " + e.what());
  }
  if (notice) emit_group_transcript(*notice);
}

}  // namespace tw::group_chat
