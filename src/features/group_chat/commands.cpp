// The thirteen chat commands. Bodies take the store lock for their store calls and release
// it before they reach the manager or emit anything.
#include "base/core/core.h"
#include "dispatch/state.h"
#include "features/group_chat/manager.h"
#include "store/providers.h"

namespace tw::group_chat {

namespace asio = boost::asio;
using dispatch::Reply;

namespace {

template <class T, class F>
Reply list_reply(const std::vector<T>& rows, F to_json) {
  auto arr = nlohmann::ordered_json::array();
  for (const auto& r : rows) arr.push_back(to_json(r));
  return arr;
}

struct Ctx {
  std::shared_ptr<state::AppState> st;
  std::shared_ptr<GroupChatManager> gm;
};
Ctx ctx(dispatch::Args& a) { return {a.state_ptr<state::AppState>("state"), a.state_ptr<GroupChatManager>("manager")}; }

}  // namespace

void register_commands(dispatch::Dispatcher& d) {
  d.on_read("list_group_chats", [](dispatch::Args& a) -> dispatch::SyncBody {
    int64_t ws = a.integer("workspaceId");
    auto c = ctx(a);
    return [c, ws]() -> Reply { return list_reply(store::list_group_chats(*c.st->db->read(), ws), store::group_chat_json); };
  });
  d.on_sync("create_group_chat", [](dispatch::Args& a) -> dispatch::SyncBody {
    int64_t ws = a.integer("workspaceId");
    std::string title = a.text("title");
    auto ids = a.text_list("memberIds");
    auto c = ctx(a);
    return [c, ws, title, ids]() -> Reply {
      return store::group_chat_json(store::create_group_chat(*c.st->db->lock(), ws, title, ids));
    };
  });
  d.on_read("get_group_chat", [](dispatch::Args& a) -> dispatch::SyncBody {
    int64_t g = a.integer("groupId");
    auto c = ctx(a);
    return [c, g]() -> Reply {
      store::GroupChat group;
      std::vector<store::GroupRosterEntry> roster;
      {
        auto conn = c.st->db->read();
        group = store::get_group_chat(*conn, g);
        roster = store::list_group_roster(*conn, g);
      }
      nlohmann::ordered_json view;
      view["group"] = store::group_chat_json(group);
      auto members = nlohmann::ordered_json::array();
      for (const auto& e : roster) members.push_back(store::group_roster_entry_json(e));
      view["members"] = std::move(members);
      view["status"] = c.gm->group_runtime_status(g);
      return view;
    };
  });
  d.on_read("list_group_roster", [](dispatch::Args& a) -> dispatch::SyncBody {
    int64_t g = a.integer("groupId");
    auto c = ctx(a);
    return [c, g]() -> Reply { return list_reply(store::list_group_roster(*c.st->db->read(), g), store::group_roster_entry_json); };
  });
  d.on_read("get_group_transcript", [](dispatch::Args& a) -> dispatch::SyncBody {
    int64_t g = a.integer("groupId");
    auto c = ctx(a);
    return [c, g]() -> Reply { return list_reply(store::list_group_messages(*c.st->db->read(), g), store::group_message_json); };
  });
  d.on_sync("update_group_settings", [](dispatch::Args& a) -> dispatch::SyncBody {
    int64_t g = a.integer("groupId");
    uint32_t limit = a.u32("relayLimit");
    bool yolo = a.flag("yolo");
    bool auto_compact = a.flag("autoCompact");
    double threshold = a.number("compactThreshold");
    auto c = ctx(a);
    return [=]() -> Reply {
      return store::group_chat_json(store::update_group_settings(*c.st->db->lock(), g, limit, yolo, auto_compact, threshold));
    };
  });
  d.on_sync("add_group_chat_member", [](dispatch::Args& a) -> dispatch::SyncBody {
    int64_t g = a.integer("groupId");
    std::string m = a.text("memberId");
    auto c = ctx(a);
    return [c, g, m]() -> Reply {
      store::add_group_chat_member(*c.st->db->lock(), g, m);
      c.gm->sync_group_roster(g);
      return nullptr;
    };
  });
  d.on_sync("remove_group_chat_member", [](dispatch::Args& a) -> dispatch::SyncBody {
    int64_t g = a.integer("groupId");
    std::string m = a.text("memberId");
    auto c = ctx(a);
    return [c, g, m]() -> Reply {
      store::remove_group_chat_member(*c.st->db->lock(), g, m);
      c.gm->sync_group_roster(g);
      return nullptr;
    };
  });
  d.on_sync("send_group_message", [](dispatch::Args& a) -> dispatch::SyncBody {
    int64_t g = a.integer("groupId");
    std::string content = a.text("content");
    auto mentions = a.text_list("mentions");
    bool all = a.flag("mentionAll");
    auto c = ctx(a);
    return [c, g, content, mentions, all]() -> Reply {
      std::string trimmed = store::trim_unicode(content);
      if (trimmed.empty()) throw AppError::invalid("消息不能为空");
      std::vector<std::string> targets;
      for (const auto& m : mentions) {
        if (std::find(targets.begin(), targets.end(), m) == targets.end()) targets.push_back(m);
      }
      std::vector<std::string> stored = targets;
      if (all) stored.insert(stored.begin(), "所有人");
      // The message and the starts of the turns it causes commit once. A commit that fails
      // answers its error: the message, its id and the round it started are then no more,
      // and nobody was told of them.
      auto one = c.st->db->one_commit();
      store::GroupMessage msg = store::insert_group_message(
          *c.st->db->lock(),
          {g, store::GroupAuthorKind::kUser, std::nullopt, trimmed, stored, std::nullopt, std::nullopt, std::nullopt});
      c.gm->emit_group_transcript(msg);
      c.gm->start_group_round(g, {targets, all});
      one.commit();
      return store::group_message_json(msg);
    };
  });
  d.on_sync("resume_group_turn", [](dispatch::Args& a) -> dispatch::SyncBody {
    int64_t g = a.integer("groupId");
    int64_t id = a.integer("messageId");
    auto c = ctx(a);
    return [c, g, id]() -> Reply {
      store::GroupMessage m;
      {
        auto conn = c.st->db->lock();
        m = store::get_group_message(*conn, id);
        if (m.group_id != g || m.status != std::optional<std::string>("resumable")) {
          throw AppError::invalid("该提示不可继续(已消费或状态不符)");
        }
        store::update_group_message(*conn, id, m.content, m.mentions, std::nullopt, std::nullopt, std::nullopt);
        m = store::get_group_message(*conn, id);
      }
      c.gm->emit_group_transcript(m);
      if (m.mentions.empty()) throw AppError::invalid("提示缺少成员指向");
      c.gm->start_group_round(g, {{m.mentions.front()}, false});
      return nullptr;
    };
  });
  d.on_sync("stop_group_member", [](dispatch::Args& a) -> dispatch::SyncBody {
    int64_t g = a.integer("groupId");
    std::string m = a.text("memberId");
    auto c = ctx(a);
    return [c, g, m]() -> Reply {
      c.gm->stop_group_member(g, m);
      return nullptr;
    };
  });
  d.on_sync("stop_group_collab", [](dispatch::Args& a) -> dispatch::SyncBody {
    int64_t g = a.integer("groupId");
    auto c = ctx(a);
    return [c, g]() -> Reply {
      c.gm->stop_group_collab(g);
      return nullptr;
    };
  });
  d.on_async("delete_group_chat", [](dispatch::Args& a) -> dispatch::AsyncBody {
    int64_t g = a.integer("groupId");
    auto c = ctx(a);
    auto stop = c.gm->stop_task_service();
    return [c, g, stop]() -> asio::awaitable<dispatch::Json> {
      c.gm->stop_group_collab(g);
      std::vector<int64_t> tasks = store::group_task_ids(*c.st->db->lock(), g);
      for (int64_t t : tasks) {
        if (!stop) break;
        try {
          co_await stop(t);
        } catch (const std::exception&) {
          // a task that cannot be stopped is deleted all the same
        }
      }
      c.gm->forget_group_runtime(g);
      store::delete_group_chat(*c.st->db->lock(), g);
      co_return nullptr;
    };
  });
}

}  // namespace tw::group_chat
