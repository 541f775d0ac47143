// One member turn: the hidden task made or brought up to date, the prompt built from what
// the member has not seen, the placeholder reply written, the prompt sent.
#include <algorithm>

#include "base/core/core.h"
#include "features/group_chat/manager.h"
#include "store/providers.h"

namespace tw::group_chat {

namespace asio = boost::asio;

namespace {

constexpr size_t kMaxChars = 4000;

std::string shortened(const std::string& content) {
  size_t count = 0;
  for (size_t i = 0; i < content.size(); ++i) {
    if ((static_cast<unsigned char>(content[i]) & 0xC0) == 0x80) continue;
    if (count == kMaxChars) {
      return content.substr(0, i) + "\n……(发言过长已截断,完整内容在群转录中;若涉及文件改动请直接读取相关文件)";
    }
    ++count;
  }
  return content;
}

bool has_session(const store::Task& t, const std::vector<const driver::FamilySettings*>& families) {
  for (const driver::FamilySettings* family : families) {
    if (family->holds_session(t)) return true;
  }
  return false;
}

}  // namespace

void advance_last_seen(store::Conn& c, const SeenMark& seen) {
  for (const auto& e : store::list_group_roster(c, seen.group_id)) {
    if (e.member.id != seen.member_id) continue;
    if (e.last_seen_ordinal < seen.ordinal) store::set_last_seen_ordinal(c, seen.group_id, seen.member_id, seen.ordinal);
    return;
  }
}

std::optional<uint64_t> provider_context_window(store::Conn& c, const store::Task& t,
                                                const std::vector<const driver::FamilySettings*>& families) {
  std::vector<driver::FamilySettings::ProviderColumns> pairs = {{&t.provider_id, &t.provider_model}};
  for (const driver::FamilySettings* family : families) {
    for (const auto& p : family->provider_columns(t)) pairs.push_back(p);
  }
  for (auto [id, model] : pairs) {
    if (!*id || !*model || id->value().empty()) continue;
    try {
      auto p = store::load_model_provider(c, **id);
      if (auto it = p.model_context_windows.find(**model); it != p.model_context_windows.end() && it->second > 0) {
        return it->second;
      }
    } catch (const std::exception& e) {
      log_line("[group_chat]", "provider " + id->value() + " unreadable, its context window unknown: " + e.what());
    }
    return std::nullopt;
  }
  return std::nullopt;
}

std::string member_display_name(const store::GroupMessage& m, const std::map<std::string, std::string>& names) {
  switch (m.author_kind) {
    case store::GroupAuthorKind::kUser: return "用户";
    case store::GroupAuthorKind::kSystem: return "系统";
    case store::GroupAuthorKind::kMember: break;
  }
  if (m.author_member_id) {
    if (auto it = names.find(*m.author_member_id); it != names.end()) return it->second;
  }
  return "未知成员";
}

std::string build_group_digest(const DigestInput& in) {
  std::string out;
  if (in.persona) {
    out += "你是群聊中的成员「" + in.member_name + "」。你的人设与职责:" + *in.persona + "\n";
    out += "群聊规则:多个 AI 成员与用户共处一个群,新消息会以「[群聊新消息]」区块增量转发给你;你的回复将以你的名义发到群里;"
           "需要其他成员协作时,在回复中写 @成员名(精确名称,后跟空格或标点)唤起对方。注意:@ "
           "会唤起对方发言并可能触发连锁接力,仅在确实需要对方接着行动时才 @;单纯回应、致谢、引用或提及某人时请直接写名字、"
           "不要加 @,以免无谓的来回循环。\n\n";
  }
  if (!in.roster_names.empty()) {
    out += "本群成员:";
    for (size_t i = 0; i < in.roster_names.size(); ++i) {
      if (i) out += "、";
      out += in.roster_names[i];
    }
    out += "\n(需要其他成员协作时,@ 后必须使用上面的精确全名。)\n\n";
  }
  if (in.handover_summary) out += "[前任交接摘要]\n" + *in.handover_summary + "\n[/前任交接摘要]\n\n";
  std::vector<std::string> lines;
  for (const auto& m : in.messages) {
    if (m.author_member_id && *m.author_member_id == in.member_id) continue;
    lines.push_back(member_display_name(m, in.names_by_id) + ": " + shortened(m.content));
  }
  if (!lines.empty()) {
    out += "[群聊新消息]\n";
    for (size_t i = 0; i < lines.size(); ++i) {
      if (i) out += "\n";
      out += lines[i];
    }
    out += "\n[/群聊新消息]\n\n";
  }
  out += "请以成员「" + in.member_name + "」的身份处理上述群聊中与你相关的最新消息(尤其是 @你 的内容)。\n";
  out += "协作提醒:@成员名 会唤起对方发言并可能触发连锁接力;仅在确实需要对方接着行动时才 @。若只是回应、致谢、引用,"
         "或向对方告知结果而无需其进一步动作,请直接写其名字、不要加 @,以免无谓唤起与来回循环。";
  return out;
}

std::optional<MemberTurn> GroupChatManager::begin_member_turn(int64_t group_id, const std::string& member_id) {
  if (!app_ || !services_.send) return std::nullopt;
  std::optional<std::string> summary;
  {
    std::lock_guard lock(mu_);
    if (auto it = state_.handover_summaries.find({group_id, member_id}); it != state_.handover_summaries.end()) {
      summary = it->second;
    }
  }

  MemberTurn turn;
  try {
    auto conn = store_->lock();
    // The member's settings, its task and its placeholder reply are written together: one
    // commit for the turn's start instead of one per statement, and nothing half-made when a step fails.
    store::in_transaction(*conn, [&] {
      store::GroupChat group = store::get_group_chat(*conn, group_id);
      auto roster = store::list_group_roster(*conn, group_id);
      auto entry = std::find_if(roster.begin(), roster.end(), [&](const auto& e) { return e.member.id == member_id; });
      if (entry == roster.end()) throw AppError::not_found("group " + std::to_string(group_id) + " member " + member_id);
      const driver::FamilySettings* family = driver::find_family_settings(*app_, entry->member.cli_kind);
      if (entry->hidden_task_id) {
        turn.task_id = *entry->hidden_task_id;
        apply_member_config(*conn, turn.task_id, entry->member, family);
      } else {
        store::Task t = store::create_task_with_config(*conn, group.workspace_id,
                                                       "群聊:" + group.title + ":" + entry->member.name,
                                                       member_task_config(entry->member, family));
        turn.task_id = t.id;
        store::set_task_group_member(*conn, turn.task_id, group_id, member_id);
        store::set_hidden_task_id(*conn, group_id, member_id, turn.task_id);
      }
      store::Task task = store::get_task(*conn, turn.task_id);
      turn.window = provider_context_window(*conn, task, driver::each_family_settings(*app_));
      auto messages = store::list_group_messages_after(*conn, group_id, entry->last_seen_ordinal);
      std::erase_if(messages, [](const auto& m) { return m.status && *m.status == "running"; });
      turn.seen = messages.empty() ? entry->last_seen_ordinal : messages.back().ordinal;
      DigestInput in;
      in.member_name = entry->member.name;
      for (const auto& e : roster) {
        in.roster_names.push_back(e.member.name);
        in.names_by_id[e.member.id] = e.member.name;
      }
      if (!has_session(task, driver::each_family_settings(*app_)) || summary) in.persona = entry->member.description;
      in.handover_summary = summary;
      in.messages = std::move(messages);
      in.member_id = member_id;
      turn.prompt = build_group_digest(in);
      turn.placeholder = store::insert_group_message(*conn, {group_id, store::GroupAuthorKind::kMember, member_id, "",
                                                             {}, std::string("running"), std::nullopt, std::nullopt});
    });
  } catch (const std::exception&) {
    fail_member_turn(group_id, member_id);
    return std::nullopt;
  }
  return turn;
}

asio::awaitable<void> GroupChatManager::send_member_turn(int64_t group_id, std::string member_id, MemberTurn turn) {
  const int64_t task_id = turn.task_id;
  const std::optional<store::GroupMessage> placeholder = turn.placeholder;
  bool still_running = false;
  {
    std::lock_guard lock(mu_);
    if (auto it = state_.runtimes.find(group_id); it != state_.runtimes.end()) {
      still_running = it->second.running.contains(member_id);
    }
    if (still_running) {
      state_.task_links[task_id] = MemberLink{group_id, member_id};
      state_.running_messages[task_id] = placeholder->id;
      state_.reply_text.erase(task_id);
      state_.reply_thinking.erase(task_id);
      state_.reply_segments.erase(task_id);
      state_.reply_errors.erase(task_id);
      state_.failed_while_sending.erase(task_id);
      state_.sending.insert(task_id);
      state_.stopped_tasks.erase(task_id);
      // Stored with the reply that ends the turn (or once the send returns after that end).
      state_.seen_on_reply[task_id] = SeenMark{group_id, member_id, turn.seen};
      if (turn.window) state_.context_windows[task_id] = *turn.window;
      else state_.context_windows.erase(task_id);
    }
  }
  if (!still_running) {
    update_and_emit(placeholder->id, std::string(kStoppedMark), {}, std::nullopt, std::nullopt);
    co_return;
  }
  emit_group_transcript(*placeholder);
  const std::string& prompt = turn.prompt;

  std::optional<std::string> failed_send;
  try {
    bool afresh = false;
    {
      std::lock_guard lock(mu_);
      afresh = state_.fresh_starts.contains(task_id);
    }
    // Kept pending when it fails: that turn fails with the reason, and the next one tries again
    // rather than going on in the old conversation.
    if (afresh && services_.start_afresh) co_await services_.start_afresh(task_id);
    {
      std::lock_guard lock(mu_);
      state_.fresh_starts.erase(task_id);
    }
    co_await services_.send(task_id, prompt);
  } catch (const std::exception& e) {
    failed_send = failed_send_text(e);
  }
  std::optional<ManagerState::FailedWhileSending> ended;  // the turn ended in error meanwhile
  bool turn_open = false;                                 // no result has ended it yet
  std::optional<SeenMark> seen;                           // still to store: the turn ended first
  {
    std::lock_guard lock(mu_);
    state_.sending.erase(task_id);
    if (auto n = state_.failed_while_sending.extract(task_id)) ended = n.mapped();
    auto it = state_.running_messages.find(task_id);
    turn_open = it != state_.running_messages.end() && it->second == placeholder->id;
    auto s = state_.seen_on_reply.find(task_id);
    if (s != state_.seen_on_reply.end() && s->second.ordinal == turn.seen && s->second.member_id == member_id) {
      // An open turn's reply stores it; a failed send leaves the messages unseen.
      if (!turn_open && !failed_send) seen = s->second;
      if (!turn_open || failed_send) state_.seen_on_reply.erase(s);
    }
    if (failed_send && turn_open) {
      state_.running_messages.erase(task_id);
      state_.reply_text.erase(task_id);
      state_.reply_thinking.erase(task_id);
      state_.reply_segments.erase(task_id);
      state_.reply_errors.erase(task_id);
    }
  }
  if (!failed_send) {
    if (seen) {
      try {
        advance_last_seen(*store_->lock(), *seen);
      } catch (const std::exception& e) {
        log_line("[group_chat]",
                 "group " + std::to_string(group_id) + ": what " + member_id + " has seen not stored: " + e.what());
      }
    }
    {
      std::lock_guard lock(mu_);
      state_.handover_summaries.erase({group_id, member_id});
    }
    if (ended) update_and_emit(ended->message_id, failed_reply_text(ended->note), {}, std::nullopt, std::nullopt);
    co_return;
  }
  // The turn's end already moved the queue on when it came first; only the reply is left.
  if (turn_open || ended) update_and_emit(placeholder->id, *failed_send, {}, std::nullopt, std::nullopt);
  if (turn_open) fail_member_turn(group_id, member_id);
}

void GroupChatManager::fail_member_turn(int64_t group_id, const std::string& member_id) {
  std::string name = member_id;
  std::optional<Refreshed> r;
  {
    try {
      name = store::get_group_member(*store_->lock(), member_id).name;
    } catch (const std::exception& e) {
      log_line("[group_chat]", "member " + member_id + " unreadable, named by its id: " + e.what());
    }
  }
  r = read_group(group_id);
  if (!r) return;
  Actions actions;
  {
    std::lock_guard lock(mu_);
    GroupRuntime& rt = refresh_runtime(*r);
    if (rt.running.contains(member_id)) skip_failed_member(rt, member_id, name, actions);
  }
  apply_group_actions(group_id, std::move(actions));
}

}  // namespace tw::group_chat
