// The start-up repair of replies that an application exit left "running".
#include "base/core/core.h"
#include "features/group_chat/group_chat.h"
#include "store/group_members.h"

namespace tw::group_chat {

int64_t mark_interrupted_group_turns(store::Conn& c) {
  auto running = store::list_group_messages_by_status(c, "running");
  for (const auto& m : running) {
    std::string content = close_reply_text(m.content, kInterruptedMark);
    std::optional<std::vector<store::GroupSegment>> segments = m.segments;
    if (segments) {
      mark_running_tools_stopped(*segments, kInterruptedMark);
      append_text_segment(*segments, kInterruptedMark);
    }
    // The reply and its notice go together: an "interrupted" reply is never visited again,
    // so a notice lost after it was marked would never be written.
    store::in_transaction(c, [&] {
      store::update_group_message(c, m.id, content, m.mentions, std::string("interrupted"), m.thinking, segments);
      if (!m.author_member_id) return;
      std::string who = *m.author_member_id;
      try {
        who = store::get_group_member(c, who).name;
      } catch (const AppError&) {
        // a deleted member is named by its id
      }
      store::NewGroupMessage notice;
      notice.group_id = m.group_id;
      notice.author_kind = store::GroupAuthorKind::kSystem;
      notice.content = "⚠️ 成员「" + who + "」的回复因应用退出而中断。";
      notice.mentions = {*m.author_member_id};
      notice.status = "resumable";
      store::insert_group_message(c, notice);
    });
  }
  return static_cast<int64_t>(running.size());
}

}  // namespace tw::group_chat
