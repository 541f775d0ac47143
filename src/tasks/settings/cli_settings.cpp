// Application-wide agent CLI settings: default family, executable overrides, extra
// environment variables, the two on/off switches and the new-task default (read only).
#include <nlohmann/json.hpp>

#include "drivers/launch/cli_path.h"
#include "store/settings.h"
#include "tasks/settings/internal.h"

namespace tw::config_cmds {
namespace {

// One EnvVar from the window: {"key","value"} (both required, others ignored) or the
// two-element array form.
store::EnvVar read_env_var(dispatch::Args& a, const Json& v) {
  auto text = [&](const Json& x) {
    if (!x.is_string()) {
      throw arg_error(a, "list", "invalid type: " + dispatch::describe_json(x) + ", expected a string");
    }
    return x.get<std::string>();
  };
  if (v.is_array()) {
    if (v.size() != 2) {
      throw arg_error(a, "list", "invalid length " + std::to_string(v.size()) +
                                     ", expected struct EnvVar with 2 elements");
    }
    return {text(v[0]), text(v[1])};
  }
  if (!v.is_object()) {
    throw arg_error(a, "list", "invalid type: " + dispatch::describe_json(v) + ", expected struct EnvVar");
  }
  for (const char* key : {"key", "value"}) {
    if (!v.contains(key)) throw arg_error(a, "list", std::string("missing field `") + key + "`");
  }
  return {text(v["key"]), text(v["value"])};
}

std::vector<store::EnvVar> read_env_list(dispatch::Args& a) {
  Json v = a.value("list");
  if (!v.is_array()) {
    throw arg_error(a, "list", "invalid type: " + dispatch::describe_json(v) + ", expected a sequence");
  }
  std::vector<store::EnvVar> out;
  for (const auto& e : v) out.push_back(read_env_var(a, e));
  return out;
}

Json env_list_json(const std::vector<store::EnvVar>& vars) {
  Json out = Json::array();
  for (const auto& v : vars) out.push_back(Json{{"key", v.key}, {"value", v.value}});
  return out;
}

Json opt_json(const std::optional<std::string>& v) { return v ? Json(*v) : Json(); }

// A store call under the lock, answered as it is.
void simple(dispatch::Dispatcher& d, std::string_view name,
            std::function<std::function<dispatch::Reply(store::Conn&)>(dispatch::Args&)> read) {
  d.on_sync(name, [read](dispatch::Args& a) -> dispatch::SyncBody {
    auto body = read(a);
    Ctx ctx = make_ctx(a);
    return [ctx, body] {
      auto g = ctx.db().lock();
      return body(*g);
    };
  });
}

// A setting read through a store reader, beside the main strand.
void simple_read(dispatch::Dispatcher& d, std::string_view name,
                 std::function<std::function<dispatch::Reply(store::Conn&)>(dispatch::Args&)> read) {
  d.on_read(name, [read](dispatch::Args& a) -> dispatch::SyncBody {
    auto body = read(a);
    Ctx ctx = make_ctx(a);
    return [ctx, body] {
      auto g = ctx.db().read();
      return body(*g);
    };
  });
}

using Body = std::function<dispatch::Reply(store::Conn&)>;

}  // namespace

void register_cli_settings(dispatch::Dispatcher& d) {
  simple_read(d, "get_cli_kind", [](dispatch::Args&) -> Body {
    return [](store::Conn& c) { return Json(store::to_wire(store::get_cli_kind(c))); };
  });
  simple(d, "set_cli_kind", [](dispatch::Args& a) -> Body {
    auto kind = enum_arg<store::CliKind>(a, "kind");
    return [kind](store::Conn& c) {
      store::set_cli_kind(c, kind);
      return Json();
    };
  });
  simple_read(d, "get_cli_path", [](dispatch::Args& a) -> Body {
    auto kind = enum_arg<store::CliKind>(a, "kind");
    return [kind](store::Conn& c) { return opt_json(store::get_cli_path(c, kind)); };
  });
  simple(d, "set_cli_path", [](dispatch::Args& a) -> Body {
    auto kind = enum_arg<store::CliKind>(a, "kind");
    auto value = a.opt_text("value");
    return [kind, value](store::Conn& c) {
      store::set_cli_path(c, kind, value);
      return Json();
    };
  });
  simple_read(d, "get_env_vars", [](dispatch::Args&) -> Body {
    return [](store::Conn& c) { return env_list_json(store::get_env_vars(c)); };
  });
  simple(d, "set_env_vars", [](dispatch::Args& a) -> Body {
    auto list = read_env_list(a);
    return [list](store::Conn& c) {
      store::set_env_vars(c, list);
      return Json();
    };
  });
  simple_read(d, "get_new_task_config", [](dispatch::Args&) -> Body {
    return [](store::Conn& c) {
      return dispatch::Reply::json_text(store::new_task_config_to_json(store::get_new_task_config(c)));
    };
  });
  simple_read(d, "get_code_checkpoints_enabled", [](dispatch::Args&) -> Body {
    return [](store::Conn& c) { return Json(store::get_code_checkpoints_enabled(c)); };
  });
  simple(d, "set_code_checkpoints_enabled", [](dispatch::Args& a) -> Body {
    bool on = a.flag("value");
    return [on](store::Conn& c) {
      store::set_code_checkpoints_enabled(c, on);
      return Json();
    };
  });
  simple_read(d, "get_account_usage_enabled", [](dispatch::Args&) -> Body {
    return [](store::Conn& c) { return Json(store::get_account_usage_enabled(c)); };
  });
  simple(d, "set_account_usage_enabled", [](dispatch::Args& a) -> Body {
    bool on = a.flag("value");
    return [on](store::Conn& c) {
      store::set_account_usage_enabled(c, on);
      return Json();
    };
  });

  d.on_blocking("cli_status", [](dispatch::Args& a) -> dispatch::SyncBody {
    auto kind = enum_arg<store::CliKind>(a, "kind");
    Ctx ctx = make_ctx(a);
    return [ctx, kind] {
      std::optional<std::string> override_path;
      {
        auto g = ctx.db().lock();
        override_path = store::get_cli_path(*g, kind);
      }
      Json resolved;
      try {
        std::optional<std::string_view> configured;
        if (override_path) configured = *override_path;
        auto found = cli_path::resolve_cli_binary(store::to_wire(kind), configured);
        resolved = Json(lossy_utf8(found.string()));
      } catch (const std::exception&) {
        // Not found is an answer here, not an error.
      }
      bool found = !resolved.is_null();
      return Json{{"kind", store::to_wire(kind)},
                  {"resolvedPath", resolved},
                  {"found", found},
                  {"manualOverride", opt_json(override_path)}};
    };
  });
}

}  // namespace tw::config_cmds
