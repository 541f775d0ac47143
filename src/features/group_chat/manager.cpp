// The manager's core: links, action lists, announcements, rounds, the roster, the status.
#include "features/group_chat/manager.h"
#include "base/core/core.h"
#include "dispatch/app.h"
#include "store/providers.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <charconv>

namespace tw::group_chat {

namespace asio = boost::asio;

GroupChatManager::GroupChatManager(std::shared_ptr<store::StoreHandle> store, dispatch::App* app,
                                   GroupChatServices services, MonoClock clock)
    : store_(std::move(store)), app_(app), services_(std::move(services)), clock_(std::move(clock)) {}

void GroupChatManager::spawn(std::function<asio::awaitable<void>()> job) {
  if (!app_) return;
  // Started once the step that asked for it is on disk, and never when it is not: what the
  // job sends out (a prompt that quotes a reply) builds on that step.
  store_->after_commit([&io = app_->io(), job = std::move(job)]() mutable {
    asio::post(io, [&io, job = std::move(job)]() mutable {
      asio::co_spawn(
          io,
          [job = std::move(job)]() -> asio::awaitable<void> {
            try {
              co_await job();
            } catch (const std::exception& e) {
              log_line("[group_chat]", std::string("background job failed: ") + e.what());
            }
          },
          asio::detached);
    });
  });
}

std::optional<MemberLink> GroupChatManager::task_member_link(int64_t task_id) {
  {
    std::lock_guard lock(mu_);
    if (auto it = state_.task_links.find(task_id); it != state_.task_links.end()) return it->second;
  }
  std::optional<MemberLink> link;
  try {
    auto conn = store_->lock();
    if (auto gm = store::get_task_group_member(*conn, task_id)) link = MemberLink{gm->first, gm->second};
  } catch (const std::exception&) {
    // an unreadable task counts as no member, cached like one
  }
  std::lock_guard lock(mu_);
  state_.task_links[task_id] = link;
  return link;
}

void GroupChatManager::emit_group_transcript(const store::GroupMessage& m) {
  if (!app_) return;
  // The record goes out once it is on disk: after the step's joined commit, or at once.
  store_->after_commit([app = app_, m] {
    try {
      app->events().emit_ordered("groupchat_transcript/" + std::to_string(m.group_id), store::group_message_json(m));
    } catch (const std::exception& e) {
      log_line("[group_chat]", std::string("transcript event not sent: ") + e.what());
    }
  });
}

void GroupChatManager::apply_group_actions(int64_t group_id, Actions actions) {
  for (auto& a : actions) {
    switch (a.kind) {
      case GroupAction::Kind::kStartTurn: {
        if (!app_) break;
        auto turn = begin_member_turn(group_id, a.text);
        if (!turn) break;
        auto self = shared_from_this();
        spawn([self, group_id, member = a.text, turn = std::move(*turn)]() {
          return self->send_member_turn(group_id, member, turn);
        });
        break;
      }
      case GroupAction::Kind::kStopMember: {
        if (!app_) break;
        std::optional<int64_t> task;
        try {
          auto conn = store_->lock();
          for (const auto& e : store::list_group_roster(*conn, group_id)) {
            if (e.member.id == a.text) {
              task = e.hidden_task_id;
              break;
            }
          }
        } catch (const std::exception&) {
          break;
        }
        if (task && services_.stop_task) {
          auto stop = services_.stop_task;
          spawn([stop, t = *task]() -> asio::awaitable<void> {
            try {
              co_await stop(t);
            } catch (const std::exception&) {
              // the stop's outcome is the task's own business
            }
          });
        }
        break;
      }
      case GroupAction::Kind::kNotice: {
        std::optional<store::GroupMessage> stored;
        try {
          auto conn = store_->lock();
          stored = store::insert_group_message(*conn, {group_id, store::GroupAuthorKind::kSystem, std::nullopt, a.text,
                                                       {}, std::nullopt, std::nullopt, std::nullopt});
        } catch (const std::exception& e) {
          log_line("[group_chat]", "group " + std::to_string(group_id) + ": notice not stored: " + e.what());
        }
        if (stored) emit_group_transcript(*stored);
        break;
      }
    }
  }
}

std::optional<GroupChatManager::Refreshed> GroupChatManager::read_group(int64_t group_id) {
  try {
    auto conn = store_->lock();
    Refreshed r;
    r.group = store::get_group_chat(*conn, group_id);
    for (auto& e : store::list_group_roster(*conn, group_id)) {
      r.roster_ids.push_back(e.member.id);
      r.pairs.emplace_back(e.member.id, e.member.name);
    }
    return r;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

GroupRuntime& GroupChatManager::refresh_runtime(const Refreshed& r) {
  auto [it, fresh] = state_.runtimes.try_emplace(r.group.id);
  if (fresh) it->second.group_id = r.group.id;
  it->second.relay_limit = r.group.relay_limit;
  set_runtime_roster(it->second, r.roster_ids);
  return it->second;
}

GroupRuntime* GroupChatManager::runtime_for_turn_end(const std::optional<Refreshed>& r, int64_t group_id) {
  if (r) return &refresh_runtime(*r);
  auto it = state_.runtimes.find(group_id);
  return it == state_.runtimes.end() ? nullptr : &it->second;
}

void GroupChatManager::start_group_round(int64_t group_id, const MentionSet& mentions) {
  auto r = read_group(group_id);
  if (!r) return;
  // A round whose step cannot be stored never started.
  store_->after_commit({}, [self = shared_from_this(), group_id, before = runtime_snapshot(group_id)](const std::string&) {
    self->restore_runtime(group_id, before);
  });
  Actions actions;
  {
    std::lock_guard lock(mu_);
    enqueue_round(refresh_runtime(*r), mentions, actions);
  }
  apply_group_actions(group_id, std::move(actions));
}

void GroupChatManager::sync_group_roster(int64_t group_id) {
  auto r = read_group(group_id);
  if (!r) return;
  {
    std::lock_guard lock(mu_);
    refresh_runtime(*r);
  }
  apply_group_actions(group_id, {});
}

nlohmann::ordered_json GroupChatManager::group_runtime_status(int64_t group_id) {
  std::lock_guard lock(mu_);
  auto it = state_.runtimes.find(group_id);
  return runtime_status_json(it == state_.runtimes.end() ? nullptr : &it->second);
}

std::optional<GroupRuntime> GroupChatManager::runtime_snapshot(int64_t group_id) {
  std::lock_guard lock(mu_);
  auto it = state_.runtimes.find(group_id);
  if (it == state_.runtimes.end()) return std::nullopt;
  return it->second;
}

void GroupChatManager::restore_runtime(int64_t group_id, const std::optional<GroupRuntime>& snapshot) {
  std::lock_guard lock(mu_);
  auto it = state_.runtimes.find(group_id);
  if (!snapshot) {
    if (it != state_.runtimes.end()) state_.runtimes.erase(it);
    return;
  }
  // Questions and prompts may have opened or closed meanwhile; they stay as they are now,
  // for the members the snapshot has running.
  std::set<std::string> waiting;
  if (it != state_.runtimes.end()) {
    for (const auto& m : it->second.waiting) {
      if (snapshot->running.contains(m)) waiting.insert(m);
    }
  }
  GroupRuntime& rt = state_.runtimes[group_id];
  rt = *snapshot;
  rt.waiting = std::move(waiting);
}

void GroupChatManager::forget_group_runtime(int64_t group_id) {
  std::lock_guard lock(mu_);
  auto& s = state_;
  s.runtimes.erase(group_id);
  std::erase_if(s.unsaved_replies, [&](const auto& kv) { return kv.second.group_id == group_id; });
  std::vector<int64_t> tasks;
  for (const auto& [task, link] : s.task_links) {
    if (link && link->group_id == group_id) tasks.push_back(task);
  }
  for (int64_t t : tasks) {
    s.reply_text.erase(t);
    s.reply_thinking.erase(t);
    s.reply_segments.erase(t);
    s.running_messages.erase(t);
    s.stopped_tasks.erase(t);
    s.context_ratios.erase(t);
    s.handover_pending.erase(t);
    s.handover_relays.erase(t);
    s.pending_events.erase(t);
    s.context_windows.erase(t);
    s.seen_on_reply.erase(t);
    s.task_links.erase(t);
  }
  std::erase_if(s.handover_summaries, [&](const auto& kv) { return kv.first.first == group_id; });
}

// ---- stopping ---------------------------------------------------------------------------

void GroupChatManager::stop_members(int64_t group_id, const std::optional<std::string>& member_id) {
  if (auto r = read_group(group_id)) {
    Actions actions;
    {
      std::lock_guard lock(mu_);
      GroupRuntime& rt = refresh_runtime(*r);
      if (!member_id) {
        stop_all_members(rt, actions);
      } else if (auto it = rt.running.find(*member_id); it != rt.running.end()) {
        uint64_t seq = it->second;
        rt.running.erase(it);
        rt.waiting.erase(*member_id);
        actions.push_back({GroupAction::Kind::kStopMember, *member_id});
        pop_batch_head(rt, *member_id, seq);
        dispatch_group_queue(rt, actions);
      }
    }
    apply_group_actions(group_id, std::move(actions));
  }
  std::vector<std::pair<int64_t, int64_t>> to_close;
  {
    std::lock_guard lock(mu_);
    auto belongs = [&](int64_t task) {
      auto it = state_.task_links.find(task);
      return it != state_.task_links.end() && it->second && it->second->group_id == group_id &&
             (!member_id || it->second->member_id == *member_id);
    };
    for (const auto& [task, message] : state_.running_messages) {
      if (!belongs(task)) continue;
      to_close.emplace_back(task, message);
      state_.stopped_tasks.insert(task);
    }
    std::vector<int64_t> handovers;
    for (int64_t task : state_.handover_pending) if (belongs(task)) handovers.push_back(task);
    for (int64_t task : handovers) {
      state_.handover_pending.erase(task);
      state_.handover_relays.erase(task);
      state_.stopped_tasks.insert(task);
    }
  }
  for (auto [task, message] : to_close) finalize_stopped_turns(task, message);
}

void GroupChatManager::stop_group_member(int64_t group_id, const std::string& member_id) { stop_members(group_id, member_id); }
void GroupChatManager::stop_group_collab(int64_t group_id) { stop_members(group_id, std::nullopt); }

void GroupChatManager::update_and_emit(int64_t message_id, const std::string& content,
                                       const std::vector<std::string>& mentions,
                                       const std::optional<std::string>& thinking,
                                       const std::optional<std::vector<store::GroupSegment>>& segments) {
  std::optional<store::GroupMessage> back;
  try {
    auto conn = store_->lock();
    store::update_group_message(*conn, message_id, content, mentions, std::nullopt, thinking, segments);
    back = store::get_group_message(*conn, message_id);
  } catch (const std::exception& e) {
    log_line("[group_chat]", "reply " + std::to_string(message_id) + " not stored: " + e.what());
    // Still running on disk: it is written once the store takes writes, rather than left
    // running until the next start calls it cut off by an exit.
    std::optional<store::GroupMessage> row;
    try {
      row = store::get_group_message(*store_->lock(), message_id);
    } catch (const std::exception& gone) {
      log_line("[group_chat]", "reply " + std::to_string(message_id) + " unreadable, not kept: " + gone.what());
    }
    if (row && row->status == std::optional<std::string>("running")) {
      keep_unsaved_reply({row->group_id, row->author_member_id.value_or(""), message_id, content, mentions, thinking, segments});
    }
  }
  if (back) emit_group_transcript(*back);
}

void GroupChatManager::finalize_stopped_turns(int64_t task_id, int64_t message_id) {
  std::string text;
  std::optional<std::string> thinking;
  std::optional<std::vector<store::GroupSegment>> segments;
  std::optional<SeenMark> seen;
  {
    std::lock_guard lock(mu_);
    state_.running_messages.erase(task_id);
    // The prompt went out (its send returned): what it carried counts as seen. A send still
    // out stores it itself when it returns.
    if (!state_.sending.contains(task_id)) {
      if (auto n = state_.seen_on_reply.extract(task_id)) seen = std::move(n.mapped());
    }
    if (auto n = state_.reply_text.extract(task_id)) text = std::move(n.mapped());
    if (auto n = state_.reply_thinking.extract(task_id)) {
      if (!store::trim_unicode(n.mapped()).empty()) thinking = std::move(n.mapped());
    }
    if (auto n = state_.reply_segments.extract(task_id)) {
      if (!n.mapped().empty()) segments = std::move(n.mapped());
    }
  }
  if (segments) {
    mark_running_tools_stopped(*segments, kStoppedMark);
    append_text_segment(*segments, kStoppedMark);
  }
  if (seen) {
    try {
      advance_last_seen(*store_->lock(), *seen);
    } catch (const std::exception& e) {
      log_line("[group_chat]",
               "task " + std::to_string(task_id) + ": what its member has seen not stored: " + e.what());
    }
  }
  update_and_emit(message_id, close_reply_text(text, kStoppedMark), {}, thinking, segments);
}

// ---- installation ---------------------------------------------------------------------

std::shared_ptr<GroupChatManager> install_group_chat(dispatch::App& app, std::shared_ptr<store::StoreHandle> store,
                                                     GroupChatServices services) {
  if (auto existing = app.try_state<GroupChatManager>()) return existing;
  auto m = std::make_shared<GroupChatManager>(std::move(store), &app, std::move(services));
  app.manage(m);
  return m;
}

void group_on_task_event(GroupChatManager& manager, std::string_view task_id, const session::DisplayEvent& event) {
  int64_t id = 0;
  auto [p, ec] = std::from_chars(task_id.data(), task_id.data() + task_id.size(), id);
  if (ec != std::errc() || p != task_id.data() + task_id.size()) return;
  manager.on_task_event(id, event);
}

}  // namespace tw::group_chat
