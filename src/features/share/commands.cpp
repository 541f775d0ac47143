// The share commands. The store lock is held for short reads and writes only, never while
// the share server is asked.
#include <nlohmann/json.hpp>

#include "base/core/core.h"
#include "base/text/text.h"
#include "dispatch/state.h"
#include "features/share/share.h"

namespace tw::share {

namespace asio = boost::asio;
using Json = nlohmann::json;

namespace {

dispatch::ArgError bad_arg(dispatch::Args& a, std::string_view key, const std::string& message) {
  return dispatch::ArgError("invalid args `" + std::string(key) + "` for command `" + std::string(a.command()) +
                            "`: " + message);
}

template <class Read>
auto read_arg(dispatch::Args& a, std::string_view key, Read read) {
  Json v = a.value(key);
  try {
    return read(json::from_value(v));
  } catch (const json::Error& e) {
    throw bad_arg(a, key, e.message());
  }
}

uint8_t read_u8(const json::Node& v) {
  uint64_t n = json::as_u64(v);
  if (n > 255) json::fail_invalid_value(v, "u8");
  return static_cast<uint8_t>(n);
}

int64_t unix_now(store::Conn& c) {
  return std::chrono::duration_cast<std::chrono::seconds>(c.now().time_since_epoch()).count();
}

}  // namespace

void register_commands(dispatch::Dispatcher& d, ShareHooks hooks) {
  if (hooks.machine_id_files.empty()) hooks.machine_id_files = default_machine_id_files();

  d.on_async("share_config_get", [](dispatch::Args& a) -> dispatch::AsyncBody {
    auto st = a.state_ptr<state::AppState>("app");
    return [st]() -> asio::awaitable<dispatch::Reply> {
      store::ShareConfig c = store::get_share_config(*st->db->lock());
      co_return dispatch::Reply(to_json(c));
    };
  });
  d.on_async("share_config_set", [](dispatch::Args& a) -> dispatch::AsyncBody {
    store::ShareConfig config = read_arg(a, "config", read_share_config);
    auto st = a.state_ptr<state::AppState>("app");
    return [st, config]() -> asio::awaitable<dispatch::Reply> {
      store::ShareConfig trimmed{std::string(helpers::trim_unicode(config.server_url)), std::string(helpers::trim_unicode(config.access_key))};
      store::set_share_config(*st->db->lock(), trimmed);
      co_return dispatch::Reply(nullptr);
    };
  });
  d.on_async("share_list", [](dispatch::Args& a) -> dispatch::AsyncBody {
    auto st = a.state_ptr<state::AppState>("app");
    return [st]() -> asio::awaitable<dispatch::Reply> {
      std::vector<store::ShareRecord> list = store::list_shares(*st->db->lock());
      nlohmann::ordered_json out = nlohmann::ordered_json::array();
      for (const auto& r : list) out.push_back(to_json(r));
      co_return dispatch::Reply(out);
    };
  });
  d.on_async("share_clear_record", [](dispatch::Args& a) -> dispatch::AsyncBody {
    std::string id = a.text("shareId");
    auto st = a.state_ptr<state::AppState>("app");
    return [st, id]() -> asio::awaitable<dispatch::Reply> {
      store::delete_share(*st->db->lock(), id);
      co_return dispatch::Reply(nullptr);
    };
  });

  d.on_async("share_create", [hooks](dispatch::Args& a) -> dispatch::AsyncBody {
    int64_t task_id = a.integer("taskId");
    std::string workspace = a.text("workspaceName");
    std::string title = a.text("taskTitle");
    uint8_t days = read_arg(a, "expiresInDays", read_u8);
    std::vector<ShareMessage> messages = read_arg(a, "messages", read_share_messages);
    bool with_password = a.flag("withPassword");
    auto st = a.state_ptr<state::AppState>("app");
    return [st, hooks, task_id, workspace, title, days, messages, with_password]() -> asio::awaitable<dispatch::Reply> {
      if (days != 1 && days != 3 && days != 7) throw AppError::io("share:invalid expiresInDays");
      if (messages.empty()) throw AppError::io("share:invalid empty messages");
      const std::string ws = truncate_with_ellipsis(workspace, 200);
      const std::string tt = truncate_with_ellipsis(title, 200);
      ShareClientConfig cfg = share_client_config(*st->db->lock(), hooks.machine_id_files);
      ShareTarget target{cfg.server_url, cfg.access_key, cfg.device_id, hooks.timeout};
      CreateShareResp resp =
          co_await share_api_create(target, share_build_payload(days, messages, tt, with_password, ws));
      store::ShareRecord r;
      r.share_id = resp.share_id;
      r.device_id = resp.device_id;
      r.task_id = task_id;
      r.workspace_name = ws;
      r.task_title = tt;
      r.url = resp.url;
      r.delete_token = resp.delete_token;
      r.password = resp.password;
      r.message_count = static_cast<int64_t>(messages.size());
      r.expires_at = resp.expires_at;
      std::exception_ptr store_error;
      try {
        auto c = st->db->lock();
        r.created_at = unix_now(*c);
        store::insert_share(*c, r);
      } catch (...) {
        store_error = std::current_exception();
      }
      if (store_error) {
        // Without its record nothing here could ever withdraw the share: withdraw it now.
        ShareTarget owner = target;
        owner.device_id = resp.device_id;
        try {
          co_await share_api_revoke(owner, resp.share_id, resp.delete_token);
        } catch (const std::exception& e) {
          log_line("[share]", std::string("withdrawing a share whose record could not be stored failed: ") + e.what());
        }
        std::rethrow_exception(store_error);
      }
      co_return dispatch::Reply(to_json(r));
    };
  });

  d.on_async("share_revoke", [hooks](dispatch::Args& a) -> dispatch::AsyncBody {
    std::string id = a.text("shareId");
    auto st = a.state_ptr<state::AppState>("app");
    return [st, hooks, id]() -> asio::awaitable<dispatch::Reply> {
      store::ShareRecord r;
      ShareTarget target;
      {
        auto c = st->db->lock();
        std::optional<store::ShareRecord> found = store::get_share(*c, id);
        if (!found) throw AppError::io("share:not_found");
        r = *found;
        store::ShareConfig config = store::get_share_config(*c);
        target = {effective_share_server_url(config), effective_share_access_key(config), r.device_id, hooks.timeout};
      }
      co_await share_api_revoke(target, r.share_id, r.delete_token);
      {
        auto c = st->db->lock();
        store::revoke_share(*c, r.share_id, unix_now(*c));
      }
      co_return dispatch::Reply(nullptr);
    };
  });
}

}  // namespace tw::share
