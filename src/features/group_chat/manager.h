// The group chat's in-memory state: which task runs which member, each member reply being
// produced, each chat's turn queue, handovers, stopped turns and the events held back for
// the window. One GroupChatManager lives as long as the application (managed state).
//
// Lock rule: `mu_` guards `state_` and is held only for map operations; it is never held
// together with the store lock, nor across an emit, a spawn or a wait. What is decided
// under it is carried out after it is released.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "dispatch/app.h"
#include "drivers/driver/task_settings.h"
#include "features/group_chat/group_chat.h"
#include "features/group_chat/runtime.h"
#include "session/display_event.h"
#include "store/connection.h"
#include "store/group_chats.h"
#include "store/group_members.h"
#include "store/group_messages.h"
#include "store/new_task_config.h"
#include "store/tasks.h"

namespace tw::group_chat {

struct MemberLink {
  int64_t group_id = 0;
  std::string member_id;
  bool operator==(const MemberLink&) const = default;
};

using MonoTime = std::chrono::steady_clock::time_point;
using MonoClock = std::function<MonoTime()>;

// The transcript position a member has seen up to, once its turn's prompt went out.
struct SeenMark {
  int64_t group_id = 0;
  std::string member_id;
  int64_t ordinal = 0;
};
void advance_last_seen(store::Conn& c, const SeenMark& seen);

// A member turn whose start is stored: what its send needs.
struct MemberTurn {
  int64_t task_id = 0;
  int64_t seen = 0;
  std::string prompt;
  std::optional<store::GroupMessage> placeholder;
  std::optional<uint64_t> window;
};

// A member's finished reply as its running message is to hold it.
struct UnsavedReply {
  int64_t group_id = 0;
  std::string member_id;
  int64_t message_id = 0;
  std::string content;
  std::vector<std::string> mentions;
  std::optional<std::string> thinking;
  std::optional<std::vector<store::GroupSegment>> segments;
};

struct PendingGroupEvent {
  session::DisplayEvent event;
  MonoTime queued_at;
};

// Streamed text and thinking are held back at least this long and merged meanwhile.
inline constexpr std::chrono::nanoseconds kHoldBack{40'000'000};
inline constexpr std::chrono::milliseconds kFlushPeriod{20};

struct ManagerState {
  std::unordered_map<int64_t, std::optional<MemberLink>> task_links;  // none: cached "no member"
  std::unordered_map<int64_t, GroupRuntime> runtimes;
  std::unordered_map<int64_t, std::string> reply_text;
  std::unordered_map<int64_t, std::string> reply_thinking;
  std::unordered_map<int64_t, std::vector<store::GroupSegment>> reply_segments;
  std::unordered_map<int64_t, int64_t> running_messages;
  std::map<std::pair<int64_t, std::string>, std::string> handover_summaries;
  std::unordered_map<int64_t, double> context_ratios;
  std::unordered_set<int64_t> handover_pending;
  // Tasks whose next turn is the first after a handover: their family forgets the old
  // conversation before it is sent.
  std::unordered_set<int64_t> fresh_starts;
  std::unordered_map<int64_t, MentionSet> handover_relays;
  std::unordered_set<int64_t> stopped_tasks;
  std::unordered_map<int64_t, std::deque<PendingGroupEvent>> pending_events;
  bool flushing = false;  // the flush loop runs (only while pending_events holds something)
  // The context window of the model a member task runs on, when its provider record knows it;
  // the usage ratio divides by it instead of a fixed size. Set at every turn start.
  std::unordered_map<int64_t, uint64_t> context_windows;
  // The last error note of a member's running turn: a failed turn with no text of its own
  // shows it instead of the "no text" mark.
  std::unordered_map<int64_t, std::string> reply_errors;
  // Tasks whose turn's send is being awaited. A driver that fails before its process runs
  // ends the turn (result in error) before the send throws; the reply is then left to the
  // sender, which knows the reason, so that no "no text" mark shows in between.
  std::unordered_set<int64_t> sending;
  struct FailedWhileSending {
    int64_t message_id = 0;
    std::optional<std::string> note;
  };
  std::unordered_map<int64_t, FailedWhileSending> failed_while_sending;
  // What the running turn's member has seen once its prompt went out, stored with the reply
  // that ends the turn (one commit instead of one more per turn).
  std::unordered_map<int64_t, SeenMark> seen_on_reply;
  // Replies the store refused (a full disk), by message id, written again until it takes
  // them; and whether that retry is under way.
  std::map<int64_t, UnsavedReply> unsaved_replies;
  bool reply_retry = false;
};

// The text of a member's reply that failed without a text of its own.
std::string failed_reply_text(const std::optional<std::string>& reason);
std::string failed_send_text(const std::exception& e);

// The window of the task's provider model from the provider record, when both are known.
// The families' own pairs follow the shared one, in family order.
std::optional<uint64_t> provider_context_window(store::Conn& c, const store::Task& t,
                                                const std::vector<const driver::FamilySettings*>& families);
inline constexpr double kDefaultContextWindow = 200000.0;

// The keys of NewTaskConfig a member sets, from the member alone (no store), as the
// member's family reads them (`family` null: the shared columns only).
store::NewTaskConfig member_task_config(const store::GroupMember& m, const driver::FamilySettings* family);
// Writes the member's settings into an existing hidden task; the first error ends it.
void apply_member_config(store::Conn& conn, int64_t task_id, const store::GroupMember& m,
                         const driver::FamilySettings* family);
// The prompt of one member turn.
struct DigestInput {
  std::string member_name;
  std::vector<std::string> roster_names;
  std::optional<std::string> persona;
  std::optional<std::string> handover_summary;
  std::vector<store::GroupMessage> messages;
  std::string member_id;
  std::map<std::string, std::string> names_by_id;
};
std::string build_group_digest(const DigestInput& in);
std::string member_display_name(const store::GroupMessage& m, const std::map<std::string, std::string>& names);

// Segment building of a running reply.
void append_segment_event(std::vector<store::GroupSegment>& segments, const session::DisplayEvent& e);
void trim_segments(std::vector<store::GroupSegment>& segments);
// Due entries of the held-back queues, in queue order per task; emptied queues removed.
std::vector<std::pair<int64_t, session::DisplayEvent>> drain_due_group_events(
    std::unordered_map<int64_t, std::deque<PendingGroupEvent>>& pending, MonoTime now);

inline constexpr std::string_view kHandoverRequest =
    "[系统]你的上下文即将耗尽。请把你在本群讨论中的关键结论、未完成事项、你个人的立场与理由,压缩成一段不超过 500 "
    "字的交接摘要;直接输出摘要正文,不要任何客套或额外说明。";
inline constexpr std::string_view kStoppedMark = "(已停止)";
inline constexpr std::string_view kNoText = "(本轮无正文输出)";

class GroupChatManager : public std::enable_shared_from_this<GroupChatManager> {
 public:
  // `*app` (may be null: nothing is emitted or spawned) must outlive the manager.
  GroupChatManager(std::shared_ptr<store::StoreHandle> store, dispatch::App* app, GroupChatServices services,
                   MonoClock clock = [] { return std::chrono::steady_clock::now(); });

  // Runs every 20 ms on the app's runtime while events are held back, holding the manager
  // only weakly; it ends once nothing is held, so an idle program has no timer for it.
  void start_flush_loop();
  // One tick of that loop: emits what is due now.
  void flush_due_events();

  // ---- observer
  std::optional<MemberLink> task_member_link(int64_t task_id);
  void on_task_event(int64_t task_id, const session::DisplayEvent& e);
  void finish_member_turn(int64_t task_id, int64_t group_id, const std::string& member_id, bool is_error);

  // ---- actions and announcements
  void apply_group_actions(int64_t group_id, Actions actions);
  void emit_group_transcript(const store::GroupMessage& m);

  // ---- rounds and the roster
  void start_group_round(int64_t group_id, const MentionSet& mentions);
  void sync_group_roster(int64_t group_id);
  nlohmann::ordered_json group_runtime_status(int64_t group_id);
  void forget_group_runtime(int64_t group_id);

  // ---- member turns
  // The turn's start in the store, at once: inside the caller's commit when it makes one (the
  // user's message, the reply that relays). None when it failed (the member is skipped).
  std::optional<MemberTurn> begin_member_turn(int64_t group_id, const std::string& member_id);
  boost::asio::awaitable<void> send_member_turn(int64_t group_id, std::string member_id, MemberTurn turn);
  void fail_member_turn(int64_t group_id, const std::string& member_id);

  // ---- handover and approval
  void complete_handover(int64_t group_id, const std::string& member_id, int64_t task_id, const std::string& content,
                         const std::string& display_name, bool is_error);

  // ---- turns the store could not take
  // A member's turn whose end the store refused ends as failed: the window is told why on
  // the chat's member events, the queue moves on without its relays, and its reply is
  // written once the store takes writes.
  void turn_end_not_stored(int64_t task_id, int64_t group_id, const std::string& member_id,
                           const std::optional<UnsavedReply>& reply, const std::string& reason);
  // The chat's queue as it stands (none: the chat has none yet), and putting it back: a step
  // whose joined commit failed takes back what it decided.
  std::optional<GroupRuntime> runtime_snapshot(int64_t group_id);
  void restore_runtime(int64_t group_id, const std::optional<GroupRuntime>& snapshot);

  // ---- stopping
  void stop_group_member(int64_t group_id, const std::string& member_id);
  void stop_group_collab(int64_t group_id);
  void finalize_stopped_turns(int64_t task_id, int64_t message_id);

  // For tests: the state under its lock.
  template <class F>
  auto with_state(F f) {
    std::lock_guard lock(mu_);
    return f(state_);
  }
  store::StoreHandle& store() { return *store_; }
  const std::function<boost::asio::awaitable<void>(int64_t)>& stop_task_service() const { return services_.stop_task; }

 private:
  struct Refreshed {
    store::GroupChat group;
    std::vector<std::string> roster_ids;
    RosterPairs pairs;
  };
  std::optional<Refreshed> read_group(int64_t group_id);
  // The group's runtime, created on demand, with the limit and roster just read.
  GroupRuntime& refresh_runtime(const Refreshed& r);  // with mu_ held
  // The runtime a member's turn end moves on: refreshed from `r`, or, the group unreadable,
  // the one it has; none when it never ran.
  GroupRuntime* runtime_for_turn_end(const std::optional<Refreshed>& r, int64_t group_id);  // with mu_ held
  void stop_members(int64_t group_id, const std::optional<std::string>& member_id);
  void emit_group_event(const MemberLink& link, const session::DisplayEvent& e);
  void update_and_emit(int64_t message_id, const std::string& content, const std::vector<std::string>& mentions,
                       const std::optional<std::string>& thinking,
                       const std::optional<std::vector<store::GroupSegment>>& segments);
  void spawn(std::function<boost::asio::awaitable<void>()> job);
  void keep_unsaved_reply(UnsavedReply reply);
  void retry_unsaved_replies(std::chrono::milliseconds delay);
  void store_unsaved_replies(std::chrono::milliseconds delay);

  std::shared_ptr<store::StoreHandle> store_;
  dispatch::App* app_;
  GroupChatServices services_;
  MonoClock clock_;
  std::mutex mu_;
  ManagerState state_;
};

}  // namespace tw::group_chat
