// The dependency commands: the catalogue and the two settings pairs answer inside the
// dispatcher (one short store operation each); the status commands read the settings, then
// detect on the blocking pool.
#include "base/core/core.h"
#include "base/json/json.h"
#include "dispatch/blocking.h"
#include "features/deps/deps.h"

namespace tw::deps {

namespace asio = boost::asio;
using Json = nlohmann::json;

namespace {

template <class Read>
auto read_record(dispatch::Args& a, std::string_view key, Read read) {
  Json v = a.value(key);
  try {
    return read(v.dump());
  } catch (const json::Error& e) {
    throw dispatch::ArgError("invalid args `" + std::string(key) + "` for command `" + std::string(a.command()) +
                             "`: " + e.message());
  }
}

DependencySettingsSnapshot snapshot_of(state::AppState& st) {
  auto c = st.db->lock();
  return load_dependency_settings(*c, st.data_dir);
}

}  // namespace

void register_commands(dispatch::Dispatcher& d) {
  d.on_sync("dep_catalog", [](dispatch::Args& a) -> dispatch::SyncBody {
    auto st = a.state_ptr<state::AppState>("app");
    return [st]() -> dispatch::Reply {
      DependencySettingsSnapshot snapshot = snapshot_of(*st);
      nlohmann::ordered_json list = nlohmann::ordered_json::array();
      for (const auto& row : dep_catalog_rows()) list.push_back(to_json(catalog_entry_for(row, os_name(), snapshot)));
      return list;
    };
  });
  d.on_sync("dep_proxy_get", [](dispatch::Args& a) -> dispatch::SyncBody {
    std::string id = a.text("id");
    auto st = a.state_ptr<state::AppState>("app");
    return [st, id]() -> dispatch::Reply { return to_json(get_dep_proxy(*st->db->lock(), id)); };
  });
  d.on_sync("dep_proxy_set", [](dispatch::Args& a) -> dispatch::SyncBody {
    std::string id = a.text("id");
    DependencyProxy proxy = read_record(a, "proxy", read_dependency_proxy);
    auto st = a.state_ptr<state::AppState>("app");
    return [st, id, proxy]() -> dispatch::Reply {
      set_dep_proxy(*st->db->lock(), id, proxy);
      return nullptr;
    };
  });
  d.on_sync("dep_install_source_get", [](dispatch::Args& a) -> dispatch::SyncBody {
    std::string id = a.text("id");
    auto st = a.state_ptr<state::AppState>("app");
    return [st, id]() -> dispatch::Reply { return to_json(get_dep_install_source(*st->db->lock(), id)); };
  });
  d.on_sync("dep_install_source_set", [](dispatch::Args& a) -> dispatch::SyncBody {
    std::string id = a.text("id");
    InstallSource source = read_record(a, "source", read_install_source);
    auto st = a.state_ptr<state::AppState>("app");
    return [st, id, source]() -> dispatch::Reply {
      set_dep_install_source(*st->db->lock(), id, source);
      return nullptr;
    };
  });
  d.on_async("dep_list", [](dispatch::Args& a) -> dispatch::AsyncBody {
    auto st = a.state_ptr<state::AppState>("app");
    dispatch::App* app = &a.app();
    return [st, app]() -> asio::awaitable<dispatch::Reply> {
      DependencySettingsSnapshot snapshot = snapshot_of(*st);
      auto job = [snapshot = std::move(snapshot)] { return dep_detect_all(snapshot); };
      std::vector<DependencyStatus> rows = co_await dispatch::on_blocking(*app, job);
      nlohmann::ordered_json list = nlohmann::ordered_json::array();
      for (const auto& r : rows) list.push_back(to_json(r));
      co_return dispatch::Reply(list);
    };
  });
  d.on_async("dep_recheck", [](dispatch::Args& a) -> dispatch::AsyncBody {
    std::string id = a.text("id");
    auto st = a.state_ptr<state::AppState>("app");
    dispatch::App* app = &a.app();
    return [st, app, id]() -> asio::awaitable<dispatch::Reply> {
      DependencySettingsSnapshot snapshot = snapshot_of(*st);
      auto job = [id, snapshot = std::move(snapshot)] { return dep_detect_one(id, snapshot); };
      DependencyStatus row = co_await dispatch::on_blocking(*app, job);
      co_return dispatch::Reply(to_json(row));
    };
  });
}

}  // namespace tw::deps
