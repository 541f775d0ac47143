// The member library's four commands. Each runs inside the dispatcher's handling of the
// call under one store lock; the store judges names and ids.
#include "dispatch/state.h"
#include "features/group_chat/group_chat.h"
#include "store/group_members.h"

namespace tw::group_chat {

namespace {

store::CliKind cli_kind_arg(dispatch::Args& a, std::string_view key) {
  dispatch::Json v = a.value(key);
  try {
    return store::enum_from_node<store::CliKind>(json::from_value(v));
  } catch (const std::exception& e) {
    throw dispatch::ArgError("invalid args `" + std::string(key) + "` for command `" + std::string(a.command()) +
                             "`: " + e.what());
  }
}

// The eight keys of create and update, in the order the argument reader takes them.
store::GroupMemberInput member_input(dispatch::Args& a) {
  store::GroupMemberInput in;
  in.name = a.text("name");
  in.description = a.text("description");
  in.cli_kind = cli_kind_arg(a, "cliKind");
  in.model = a.text("model");
  in.effort = a.text("effort");
  in.provider_id = a.text("providerId");
  in.permission_mode = a.text("permissionMode");
  in.avatar_emoji = a.text("avatarEmoji");
  return in;
}

}  // namespace

void register_member_commands(dispatch::Dispatcher& d) {
  d.on_read("list_group_members", [](dispatch::Args& a) -> dispatch::SyncBody {
    auto st = a.state_ptr<state::AppState>("state");
    return [st]() -> dispatch::Reply {
      auto members = store::list_group_members(*st->db->read());
      auto arr = nlohmann::ordered_json::array();
      for (const auto& m : members) arr.push_back(store::group_member_json(m));
      return arr;
    };
  });
  d.on_sync("create_group_member", [](dispatch::Args& a) -> dispatch::SyncBody {
    auto in = member_input(a);
    auto st = a.state_ptr<state::AppState>("state");
    return [st, in]() -> dispatch::Reply {
      return store::group_member_json(store::create_group_member(*st->db->lock(), in));
    };
  });
  d.on_sync("update_group_member", [](dispatch::Args& a) -> dispatch::SyncBody {
    std::string id = a.text("id");
    auto in = member_input(a);
    auto st = a.state_ptr<state::AppState>("state");
    return [st, id, in]() -> dispatch::Reply {
      return store::group_member_json(store::update_group_member(*st->db->lock(), id, in));
    };
  });
  d.on_sync("delete_group_member", [](dispatch::Args& a) -> dispatch::SyncBody {
    std::string id = a.text("id");
    auto st = a.state_ptr<state::AppState>("state");
    return [st, id]() -> dispatch::Reply {
      store::delete_group_member(*st->db->lock(), id);
      return nullptr;
    };
  });
}

}  // namespace tw::group_chat
