// Title, pin, unread, archive and the automatic archive: plain row updates that touch no
// agent, TUI session or new-task default.
#include <nlohmann/json.hpp>

#include "store/settings.h"
#include "tasks/settings/internal.h"

namespace tw::config_cmds {
namespace {

// The automatic-archive settings from the window: all three keys required, others ignored.
store::AutoArchiveConfig read_auto_archive(dispatch::Args& a) {
  Json v = a.value("config");
  auto fail = [&](const std::string& text) { return arg_error(a, "config", text); };
  if (!v.is_object()) {
    throw fail("invalid type: " + dispatch::describe_json(v) + ", expected struct AutoArchiveConfig");
  }
  for (const char* key : {"enabled", "count", "unit"}) {
    if (!v.contains(key)) throw fail(std::string("missing field `") + key + "`");
  }
  store::AutoArchiveConfig c;
  const Json& enabled = v["enabled"];
  if (!enabled.is_boolean()) {
    throw fail("invalid type: " + dispatch::describe_json(enabled) + ", expected a boolean");
  }
  c.enabled = enabled.get<bool>();
  const Json& count = v["count"];
  bool whole = count.is_number_unsigned() ||
               (count.is_number_integer() && count.get<int64_t>() >= 0);
  if (!count.is_number_integer() && !count.is_number_unsigned()) {
    throw fail("invalid type: " + dispatch::describe_json(count) + ", expected u32");
  }
  if (!whole || count.get<uint64_t>() > UINT32_MAX) {
    throw fail("invalid value: " + dispatch::describe_json(count) + ", expected u32");
  }
  c.count = static_cast<uint32_t>(count.get<uint64_t>());
  const Json& unit = v["unit"];
  if (!unit.is_string()) {
    throw fail("invalid type: " + dispatch::describe_json(unit) + ", expected a string");
  }
  c.unit = unit.get<std::string>();
  return c;
}

std::vector<int64_t> read_ids(dispatch::Args& a, std::string_view key) {
  Json v = a.value(key);
  if (!v.is_array()) {
    throw arg_error(a, key, "invalid type: " + dispatch::describe_json(v) + ", expected a sequence");
  }
  std::vector<int64_t> ids;
  for (const auto& e : v) {
    if (e.is_number_unsigned() && e.get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)) {
      ids.push_back(static_cast<int64_t>(e.get<uint64_t>()));
    } else if (e.is_number_integer() && !e.is_number_unsigned()) {
      ids.push_back(e.get<int64_t>());
    } else {
      throw arg_error(a, key, "invalid type: " + dispatch::describe_json(e) + ", expected i64");
    }
  }
  return ids;
}

bool cutoff_out_of_range(uint32_t count, std::string_view unit) {
  if (unit == "months") return false;  // the store falls back to now itself
  using namespace std::chrono;
  int64_t now_s = duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
  int64_t min_s = duration_cast<seconds>(system_clock::duration::min()).count();
  uint64_t span = static_cast<uint64_t>(count) * (unit == "hours" ? 3600u : 86400u);
  return span >= static_cast<uint64_t>(now_s - min_s - 86400);
}

Json auto_archive_json(const store::AutoArchiveConfig& c) {
  return Json{{"enabled", c.enabled}, {"count", c.count}, {"unit", c.unit}};
}

}  // namespace

void register_task_flags(dispatch::Dispatcher& d) {
  d.on_sync("rename_task", [](dispatch::Args& a) -> dispatch::SyncBody {
    int64_t id = a.integer("taskId");
    std::string title = a.text("title");
    Ctx ctx = make_ctx(a);
    return [=] {
      auto g = ctx.db().lock();
      store::rename_task(*g, id, title);
      return Json();
    };
  });
  d.on_sync("set_task_pinned", [](dispatch::Args& a) -> dispatch::SyncBody {
    int64_t id = a.integer("taskId");
    bool pinned = a.flag("pinned");
    Ctx ctx = make_ctx(a);
    return [=] {
      auto g = ctx.db().lock();
      store::set_task_pinned(*g, id, pinned);
      return task_json(store::get_task(*g, id));
    };
  });
  d.on_sync("mark_task_unread", [](dispatch::Args& a) -> dispatch::SyncBody {
    int64_t id = a.integer("taskId");
    bool unread = a.flag("unread");
    Ctx ctx = make_ctx(a);
    return [=] {
      auto g = ctx.db().lock();
      store::set_task_unread(*g, id, unread);
      return Json();
    };
  });
  d.on_sync("set_task_archived", [](dispatch::Args& a) -> dispatch::SyncBody {
    int64_t id = a.integer("taskId");
    bool archived = a.flag("archived");
    Ctx ctx = make_ctx(a);
    return [=] {
      auto g = ctx.db().lock();
      store::set_task_archived(*g, id, archived);
      return task_json(store::get_task(*g, id));
    };
  });
  d.on_sync("auto_archive_tasks", [](dispatch::Args& a) -> dispatch::SyncBody {
    uint32_t count = a.u32("count");
    std::string unit = a.text("unit");
    std::vector<int64_t> excluded = read_ids(a, "excludeIds");
    Ctx ctx = make_ctx(a);
    return [=] {
      std::vector<dispatch::Reply> out;
      // A cut-off before the earliest representable time: no task can be that old.
      if (cutoff_out_of_range(count, unit)) return dispatch::Reply::json_array(out);
      auto g = ctx.db().lock();
      for (int64_t id : store::auto_archive_tasks(*g, count, unit, excluded)) {
        try {
          out.push_back(task_json(store::get_task(*g, id)));
        } catch (const AppError&) {
          // Archived, but unreadable now: left out of the answer.
        }
      }
      return dispatch::Reply::json_array(out);
    };
  });
  d.on_read("get_auto_archive_config", [](dispatch::Args& a) -> dispatch::SyncBody {
    Ctx ctx = make_ctx(a);
    return [=] {
      auto g = ctx.db().read();
      return auto_archive_json(store::get_auto_archive_config(*g));
    };
  });
  d.on_sync("set_auto_archive_config", [](dispatch::Args& a) -> dispatch::SyncBody {
    store::AutoArchiveConfig config = read_auto_archive(a);
    Ctx ctx = make_ctx(a);
    return [=] {
      auto g = ctx.db().lock();
      store::set_auto_archive_config(*g, config);
      return Json();
    };
  });
}

}  // namespace tw::config_cmds
