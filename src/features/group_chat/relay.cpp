// The queue discipline of a chat's runtime: batches, relays, the relay limit, failures.
#include <algorithm>
#include <optional>

#include <nlohmann/json.hpp>

#include "features/group_chat/runtime.h"

namespace tw::group_chat {

namespace {

bool contains(const std::vector<std::string>& v, const std::string& x) {
  return std::find(v.begin(), v.end(), x) != v.end();
}
bool contains(const std::deque<std::string>& v, const std::string& x) {
  return std::find(v.begin(), v.end(), x) != v.end();
}

void remove_everywhere(GroupRuntime& rt, const std::string& member) {
  for (auto& b : rt.queue) b.members.erase(std::remove(b.members.begin(), b.members.end(), member), b.members.end());
  std::erase_if(rt.queue, [](const RelayBatch& b) { return b.members.empty(); });
}

// Queued and not yet started: behind a batch's front, or at a front while not running.
bool pending(const GroupRuntime& rt, const std::string& member) {
  for (const auto& b : rt.queue) {
    for (size_t i = 0; i < b.members.size(); ++i) {
      if (b.members[i] != member) continue;
      if (i > 0 || !rt.running.contains(member)) return true;
    }
  }
  return false;
}

void push_batch(GroupRuntime& rt, std::deque<std::string> members) {
  rt.queue.push_back({rt.next_batch_seq++, std::move(members)});
}

}  // namespace

std::string relay_limit_notice(uint32_t limit) {
  return "已达接力上限(" + std::to_string(limit) + "),后续 @ 接力已忽略;发送新消息可重新开始。";
}

std::string failed_member_notice(std::string_view display_name) {
  return "成员「" + std::string(display_name) + "」本轮回复失败,已跳过。";
}

void set_runtime_roster(GroupRuntime& rt, std::vector<std::string> roster) {
  for (auto& b : rt.queue) {
    std::erase_if(b.members, [&](const std::string& m) { return !contains(roster, m); });
  }
  std::erase_if(rt.queue, [](const RelayBatch& b) { return b.members.empty(); });
  rt.roster = std::move(roster);
}

void mark_member_waiting(GroupRuntime& rt, const std::string& member) {
  if (rt.running.contains(member)) rt.waiting.insert(member);
}

void dispatch_group_queue(GroupRuntime& rt, Actions& actions) {
  if (rt.stopped) return;
  std::vector<std::pair<std::string, uint64_t>> picks;
  for (const auto& b : rt.queue) {
    const std::string& front = b.members.front();
    if (rt.running.contains(front)) continue;
    if (std::any_of(picks.begin(), picks.end(), [&](const auto& p) { return p.first == front; })) continue;
    picks.emplace_back(front, b.seq);
  }
  for (auto& [member, seq] : picks) {
    rt.running[member] = seq;
    actions.push_back({GroupAction::Kind::kStartTurn, member});
  }
}

void pop_batch_head(GroupRuntime& rt, const std::string& member, uint64_t seq) {
  auto it = std::find_if(rt.queue.begin(), rt.queue.end(), [&](const RelayBatch& b) { return b.seq == seq; });
  if (it == rt.queue.end()) return;
  if (!it->members.empty() && it->members.front() == member) it->members.pop_front();
  if (it->members.empty()) rt.queue.erase(it);
}

void relay_mentions(GroupRuntime& rt, const std::string& member, const MentionSet& mentions, Actions& actions) {
  rt.waiting.erase(member);
  if (auto it = rt.running.find(member); it != rt.running.end()) {
    uint64_t seq = it->second;
    rt.running.erase(it);
    pop_batch_head(rt, member, seq);
  }
  if (!rt.stopped) {
    const std::vector<std::string>& targets = mentions.all ? rt.roster : mentions.ids;
    std::deque<std::string> batch;
    for (const auto& target : targets) {
      if (!contains(rt.roster, target) || contains(batch, target) || pending(rt, target)) continue;
      if (rt.relay_count < rt.relay_limit) {
        ++rt.relay_count;
        batch.push_back(target);
      } else if (!rt.limit_notice_sent) {
        rt.limit_notice_sent = true;
        actions.push_back({GroupAction::Kind::kNotice, relay_limit_notice(rt.relay_limit)});
      }
    }
    if (!batch.empty()) push_batch(rt, std::move(batch));
  }
  dispatch_group_queue(rt, actions);
}

void skip_failed_member(GroupRuntime& rt, const std::string& member, std::string_view display_name, Actions& actions) {
  rt.waiting.erase(member);
  auto it = rt.running.find(member);
  std::optional<uint64_t> seq;
  if (it != rt.running.end()) {
    seq = it->second;
    rt.running.erase(it);
  }
  actions.push_back({GroupAction::Kind::kNotice, failed_member_notice(display_name)});
  if (seq) pop_batch_head(rt, member, *seq);
  dispatch_group_queue(rt, actions);
}

void enqueue_round(GroupRuntime& rt, const MentionSet& mentions, Actions& actions) {
  rt.relay_count = 0;
  rt.limit_notice_sent = false;
  rt.stopped = false;
  if (mentions.all) {
    for (const auto& member : rt.roster) {
      if (rt.running.contains(member)) continue;
      remove_everywhere(rt, member);
      push_batch(rt, {member});
    }
  } else {
    std::deque<std::string> batch;
    for (const auto& id : mentions.ids) {
      if (contains(rt.roster, id) && !contains(batch, id)) batch.push_back(id);
    }
    if (!batch.empty()) push_batch(rt, std::move(batch));
  }
  dispatch_group_queue(rt, actions);
}

void stop_all_members(GroupRuntime& rt, Actions& actions) {
  rt.stopped = true;
  rt.queue.clear();
  std::vector<std::string> ids;
  for (const auto& [member, seq] : rt.running) ids.push_back(member);  // std::map: byte order
  rt.running.clear();
  rt.waiting.clear();
  for (auto& id : ids) actions.push_back({GroupAction::Kind::kStopMember, std::move(id)});
}

nlohmann::ordered_json runtime_status_json(const GroupRuntime* rt) {
  nlohmann::ordered_json j;
  auto running = nlohmann::ordered_json::array();
  auto waiting = nlohmann::ordered_json::array();
  auto queued = nlohmann::ordered_json::array();
  bool idle = true;
  if (rt) {
    for (const auto& [m, seq] : rt->running) running.push_back(m);
    for (const auto& m : rt->waiting) waiting.push_back(m);
    std::vector<std::string> seen;
    for (const auto& b : rt->queue) {
      for (const auto& m : b.members) {
        if (rt->running.contains(m) || contains(seen, m)) continue;
        seen.push_back(m);
        queued.push_back(m);
      }
    }
    idle = rt->queue.empty() && rt->running.empty();
  }
  j["running"] = std::move(running);
  j["waiting"] = std::move(waiting);
  j["queued"] = std::move(queued);
  j["idle"] = idle;
  return j;
}

}  // namespace tw::group_chat
