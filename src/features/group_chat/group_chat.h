// Group chats: members of a reusable library take turns in a workspace's chats, each through
// a hidden task of its own agent family. This header is what the rest of the program uses:
// the commands, the start-up repair of replies an exit cut off, and the segment operations
// with which a reply's text and tool calls are closed.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "dispatch/app.h"
#include "dispatch/dispatcher.h"
#include "session/display_event.h"
#include "store/connection.h"
#include "store/group_messages.h"

namespace tw::group_chat {

// What the group chat asks of the task paths; the application fills it with the send entry,
// the permission answer and the task stop. Each fails with the AppError of its path.
struct GroupChatServices {
  std::function<boost::asio::awaitable<void>(int64_t task_id, std::string prompt)> send;
  std::function<boost::asio::awaitable<void>(int64_t task_id, std::string request_id)> allow_permission;
  std::function<boost::asio::awaitable<void>(int64_t task_id)> stop_task;
  // The task's next turn starts a new conversation: its family forgets the session it keeps
  // outside the task row (may be empty: the row's ids are all there is).
  std::function<boost::asio::awaitable<void>(int64_t task_id)> start_afresh;
};

class GroupChatManager;

// Builds the one manager over `store`, manages it on `app` and starts its event flush loop.
std::shared_ptr<GroupChatManager> install_group_chat(dispatch::App& app, std::shared_ptr<store::StoreHandle> store,
                                                     GroupChatServices services);
// The emitter's group chat hook: every display event of every task passes here first.
void group_on_task_event(GroupChatManager& manager, std::string_view task_id, const session::DisplayEvent& event);

// The thirteen chat commands (GroupChatManager and AppState must be managed state).
void register_commands(dispatch::Dispatcher& d);

// list_group_members, create_group_member, update_group_member, delete_group_member
// (AppState must be managed state).
void register_member_commands(dispatch::Dispatcher& d);

// Settles every reply left "running" by an exit: its text and segments get `mark`
// ("(中断)"), it becomes "interrupted", and a "resumable" notice naming the member follows.
// Each reply and its notice are written together. Stops at the first failure; answers the
// number of replies found.
int64_t mark_interrupted_group_turns(store::Conn& c);

inline constexpr std::string_view kInterruptedMark = "(中断)";

// Adds `text` to a reply's segments: after a blank line in the last text run, else as a new run.
void append_text_segment(std::vector<store::GroupSegment>& segments, std::string_view text);
// Closes every tool call still running as failed, with `mark` as its result.
void mark_running_tools_stopped(std::vector<store::GroupSegment>& segments, std::string_view mark);
// The reply's text with `mark` after a blank line; `mark` alone when nothing but white space is left.
std::string close_reply_text(std::string_view content, std::string_view mark);

}  // namespace tw::group_chat
