// The window's interface preferences (theme, language, layout, tour, switches), kept here
// rather than only in the page's web storage: the page's origin carries the launch's random
// port, so web storage starts empty on every launch, and the window's web context keeps
// nothing on disk because its URL holds the launch secret.
#include <nlohmann/json.hpp>

#include "store/settings.h"
#include "tasks/settings/internal.h"

namespace tw::config_cmds {
namespace {

constexpr std::string_view kKey = "window_prefs";

// A stored value that is no JSON object (a hand edit, a cut-off write) reads as no
// preferences: the window then starts with its defaults, as a fresh one would.
Json stored_prefs(store::Conn& c) {
  auto text = store::get_setting(c, kKey);
  if (!text) return Json::object();
  Json v = Json::parse(*text, nullptr, false);
  if (v.is_object()) return v;
  log_line("[window_prefs]", "the stored preferences are no JSON object; starting from none");
  return Json::object();
}

// {"name": "text" | null, ...}: a text sets the preference, null removes it.
Json read_changes(dispatch::Args& a) {
  Json v = a.value("changes");
  if (!v.is_object()) {
    throw arg_error(a, "changes", "invalid type: " + dispatch::describe_json(v) + ", expected a map");
  }
  for (const auto& [name, value] : v.items()) {
    if (!value.is_string() && !value.is_null()) {
      throw arg_error(a, "changes", "invalid type for `" + name + "`: " + dispatch::describe_json(value) +
                                        ", expected a string or null");
    }
  }
  return v;
}

}  // namespace

void register_window_prefs(dispatch::Dispatcher& d) {
  d.on_read("get_window_prefs", [](dispatch::Args& a) -> dispatch::SyncBody {
    Ctx ctx = make_ctx(a);
    return [ctx]() -> dispatch::Reply {
      auto g = ctx.db().read();
      return stored_prefs(*g);
    };
  });
  // `replace` starts from no preferences, so the page can hand over its whole set at once.
  d.on_sync("set_window_prefs", [](dispatch::Args& a) -> dispatch::SyncBody {
    Json changes = read_changes(a);
    bool replace = a.opt_flag("replace").value_or(false);
    Ctx ctx = make_ctx(a);
    return [ctx, changes, replace]() -> dispatch::Reply {
      auto g = ctx.db().lock();
      Json prefs = replace ? Json::object() : stored_prefs(*g);
      for (const auto& [name, value] : changes.items()) {
        if (value.is_null()) prefs.erase(name);
        else prefs[name] = value;
      }
      store::set_setting(*g, kKey, prefs.dump());
      return Json();
    };
  });
}

}  // namespace tw::config_cmds
