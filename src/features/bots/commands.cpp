#include "features/bots/commands.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "dispatch/app.h"
#include "dispatch/state.h"
#include "features/bots/feishu_connection.h"
#include "features/bots/feishu_registration.h"
#include "features/bots/manager.h"
#include "features/bots/qr_login.h"

namespace tw::bots {

namespace asio = boost::asio;
using Json = nlohmann::json;

namespace {

template <class E>
E read_enum(dispatch::Args& a, std::string_view key) {
  Json v = a.value(key);
  try {
    return store::enum_from_node<E>(json::from_value(v));
  } catch (const json::Error& e) {
    throw dispatch::ArgError("invalid args `" + std::string(key) + "` for command `" + std::string(a.command()) +
                             "`: " + e.message());
  }
}

struct Ctx {
  std::shared_ptr<state::AppState> st;
  std::shared_ptr<BotManager> bots;
};

Ctx ctx(dispatch::Args& a) { return {a.state_ptr<state::AppState>("state"), a.state_ptr<BotManager>("bots")}; }

}  // namespace

void register_commands(dispatch::Dispatcher& d, BotEndpoints endpoints) {
  d.on_read("list_bots", [](dispatch::Args& a) -> dispatch::SyncBody {
    auto st = a.state_ptr<state::AppState>("state");
    return [st]() -> dispatch::Reply {
      nlohmann::ordered_json out = nlohmann::ordered_json::array();
      for (const auto& b : store::list_bots(*st->db->read())) out.push_back(store::bot_record_json(b));
      return out;
    };
  });
  d.on_sync("create_bot", [](dispatch::Args& a) -> dispatch::SyncBody {
    auto kind = read_enum<store::BotKind>(a, "kind");
    auto st = a.state_ptr<state::AppState>("state");
    return [st, kind]() -> dispatch::Reply { return store::bot_record_json(store::create_bot(*st->db->lock(), kind)); };
  });
  d.on_sync("rename_bot", [](dispatch::Args& a) -> dispatch::SyncBody {
    std::string id = a.text("id"), name = a.text("name");
    auto st = a.state_ptr<state::AppState>("state");
    return [st, id, name]() -> dispatch::Reply {
      store::rename_bot(*st->db->lock(), id, name);
      return nullptr;
    };
  });
  d.on_sync("set_bot_enabled", [](dispatch::Args& a) -> dispatch::SyncBody {
    std::string id = a.text("id");
    bool enabled = a.flag("enabled");
    auto c = ctx(a);
    return [c, id, enabled]() -> dispatch::Reply {
      store::set_bot_enabled(*c.st->db->lock(), id, enabled);
      // The store lock is released before the runner is touched.
      if (enabled) c.bots->start_bot(id); else c.bots->stop_bot(id);
      return nullptr;
    };
  });
  d.on_sync("set_bot_granularity", [](dispatch::Args& a) -> dispatch::SyncBody {
    std::string id = a.text("id");
    auto level = read_enum<store::ReplyGranularity>(a, "granularity");
    auto st = a.state_ptr<state::AppState>("state");
    return [st, id, level]() -> dispatch::Reply {
      store::set_bot_reply_granularity(*st->db->lock(), id, level);
      return nullptr;
    };
  });
  d.on_sync("unbind_bot", [](dispatch::Args& a) -> dispatch::SyncBody {
    std::string id = a.text("id");
    auto c = ctx(a);
    return [c, id]() -> dispatch::Reply {
      c.bots->stop_bot(id);
      store::clear_bot_credentials(*c.st->db->lock(), id);
      return nullptr;
    };
  });
  d.on_sync("delete_bot", [](dispatch::Args& a) -> dispatch::SyncBody {
    std::string id = a.text("id");
    auto c = ctx(a);
    return [c, id]() -> dispatch::Reply {
      c.bots->stop_bot(id);
      store::delete_bot(*c.st->db->lock(), id);
      return nullptr;
    };
  });
  d.on_sync("bot_activation_code", [](dispatch::Args& a) -> dispatch::SyncBody {
    std::string id = a.text("id");
    auto c = ctx(a);
    return [c, id]() -> dispatch::Reply {
      store::get_bot(*c.st->db->lock(), id);  // NotFound for an unknown bot
      nlohmann::ordered_json out;
      const auto code = c.bots->current_activation_code(id);
      out["code"] = code.code;
      out["expiresAt"] = std::chrono::duration_cast<std::chrono::milliseconds>(code.expires_at.time_since_epoch()).count();
      return out;
    };
  });
  d.on_sync("bot_connection_states", [](dispatch::Args& a) -> dispatch::SyncBody {
    auto states = a.state_ptr<ConnectionStates>("states");
    return [states]() -> dispatch::Reply {
      nlohmann::json out = nlohmann::json::object();
      for (const auto& [bot, state] : states->snapshot()) out[bot] = state;
      return out;
    };
  });
  d.on_sync("start_bot_login", [endpoints](dispatch::Args& a) -> dispatch::SyncBody {
    std::string id = a.text("id");
    auto c = ctx(a);
    dispatch::App* app = &a.app();
    return [c, id, app, endpoints]() -> dispatch::Reply {
      const store::BotKind kind = store::get_bot(*c.st->db->lock(), id).kind;
      std::weak_ptr<BotManager> manager = c.bots;
      auto start = [manager](const std::string& bot_id) {
        if (auto m = manager.lock()) m->start_bot(bot_id);
      };
      if (kind == store::BotKind::kWechat) {
        asio::co_spawn(app->io(), wechat_qr_login(app->events(), id, *c.st->db, qr_login_env(endpoints.ilink_base_url, start)),
                       asio::detached);
      } else {
        asio::co_spawn(app->io(),
                       feishu_device_flow_login(app->events(), id, *c.st->db, device_flow_env(endpoints.feishu_accounts_url, start)),
                       asio::detached);
      }
      return nullptr;
    };
  });
}

}  // namespace tw::bots
