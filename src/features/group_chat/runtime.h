// One chat's turn queue and the operations on it. Every function here runs under the
// manager's state lock and only decides: what to start, stop or announce goes into an
// action list that the caller carries out after releasing the lock.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace tw::group_chat {

// Who a text addresses: members by name in order of first mention, and whether everyone.
struct MentionSet {
  std::vector<std::string> ids;
  bool all = false;
  bool operator==(const MentionSet&) const = default;
};

// Roster (member id, name) pairs in position order.
using RosterPairs = std::vector<std::pair<std::string, std::string>>;

// "@" followed by a roster name (longest names first, byte-exact) or "所有人", and then the
// end of the text or a character that is not a word character (Alphabetic, Numeric, "-",
// "_", "·").
MentionSet parse_mentions(std::string_view text, const RosterPairs& roster);

struct GroupAction {
  enum class Kind { kStartTurn, kStopMember, kNotice };
  Kind kind;
  std::string text;  // the member id, or the notice text
  bool operator==(const GroupAction&) const = default;
};
using Actions = std::vector<GroupAction>;

// Members that answer one after another; only the front one runs.
struct RelayBatch {
  uint64_t seq = 0;
  std::deque<std::string> members;
};

struct GroupRuntime {
  std::deque<RelayBatch> queue;  // never holds an empty batch
  std::vector<std::string> roster;
  std::map<std::string, uint64_t> running;  // member -> the batch it runs for
  std::set<std::string> waiting;            // a subset of running
  int64_t group_id = 0;
  uint64_t next_batch_seq = 0;
  uint32_t relay_limit = 0;
  uint32_t relay_count = 0;
  bool limit_notice_sent = false;
  bool stopped = false;
};

// Drops queued turns of members not in `roster` (and batches left empty); running and
// waiting are left alone.
void set_runtime_roster(GroupRuntime& rt, std::vector<std::string> roster);
void mark_member_waiting(GroupRuntime& rt, const std::string& member);
// Starts the front member of every batch that is not running and not picked already.
void dispatch_group_queue(GroupRuntime& rt, Actions& actions);
void pop_batch_head(GroupRuntime& rt, const std::string& member, uint64_t seq);
// The end of `member`'s turn: it leaves its batch and the members it mentioned are queued
// as one new batch, within the round's relay limit.
void relay_mentions(GroupRuntime& rt, const std::string& member, const MentionSet& mentions, Actions& actions);
void skip_failed_member(GroupRuntime& rt, const std::string& member, std::string_view display_name, Actions& actions);
// A new round: the counters reset and the addressed members queued.
void enqueue_round(GroupRuntime& rt, const MentionSet& mentions, Actions& actions);
// Freezes the runtime until the next round; StopMember for every running member by id order.
void stop_all_members(GroupRuntime& rt, Actions& actions);

// {running, waiting, queued, idle}; a chat without a runtime is idle.
nlohmann::ordered_json runtime_status_json(const GroupRuntime* rt);

std::string relay_limit_notice(uint32_t limit);
std::string failed_member_notice(std::string_view display_name);

}  // namespace tw::group_chat
