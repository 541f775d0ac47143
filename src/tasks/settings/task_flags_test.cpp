#include <fstream>
#include <set>

#include "support/family_rows.h"
#include "tasks/settings/test_support.h"

namespace tw::config_cmds::testing {
namespace {

// The families' rows, as the program's start registers them.
[[maybe_unused]] const bool kFamilies = (testkit::register_family_cli_rows(), true);

class TaskFlagsTest : public ConfigTest {
 protected:
  void SetUp() override {
    ConfigTest::SetUp();
    ws_ = workspace();
  }
  int64_t ws_ = 0;
};

TEST_F(TaskFlagsTest, RenamePinUnreadArchive) {
  int64_t id = task(ws_);
  EXPECT_TRUE(ok("rename_task", {{"taskId", id}, {"title", "  word \n"}}).is_null());
  EXPECT_EQ(get(id).title, "word");
  EXPECT_EQ(err("rename_task", {{"taskId", id}, {"title", " \t "}}), "invalid input: title 不能为空");
  EXPECT_EQ(get(id).title, "word");
  EXPECT_TRUE(ok("rename_task", {{"taskId", 999}, {"title", "x"}}).is_null());

  sql("UPDATE tasks SET updated_at = 'U0', last_activity_at = 'A0' WHERE id = " + std::to_string(id));
  EXPECT_TRUE(ok("mark_task_unread", {{"taskId", id}, {"unread", true}}).is_null());
  store::Task t = get(id);
  EXPECT_TRUE(t.unread);
  EXPECT_EQ(t.last_activity_at, "A0");
  EXPECT_TRUE(ok("mark_task_unread", {{"taskId", 999}, {"unread", true}}).is_null());

  Json pinned = ok("set_task_pinned", {{"taskId", id}, {"pinned", true}});
  EXPECT_TRUE(pinned["pinned_at"].is_string());
  Json archived = ok("set_task_archived", {{"taskId", id}, {"archived", true}});
  EXPECT_TRUE(archived["archived_at"].is_string());
  EXPECT_TRUE(archived["pinned_at"].is_null()) << "archiving unpins";
  EXPECT_EQ(archived["last_activity_at"], "A0");
  Json back = ok("set_task_archived", {{"taskId", id}, {"archived", false}});
  EXPECT_TRUE(back["archived_at"].is_null());
  EXPECT_TRUE(back["pinned_at"].is_null());
  EXPECT_NE(back["last_activity_at"], "A0");
  EXPECT_EQ(get(id).last_activity_at, back["last_activity_at"].get<std::string>());

  EXPECT_EQ(err("set_task_pinned", {{"taskId", 999}, {"pinned", true}}), "not found: task 999");
  EXPECT_EQ(err("set_task_archived", {{"taskId", 999}, {"archived", true}}), "not found: task 999");
  EXPECT_NE(err("set_task_pinned", {{"taskId", id}, {"pinned", "yes"}}).find("`pinned`"), std::string::npos);
  EXPECT_TRUE(log_.take().empty()) << "flags push nothing to the bridge";
}

TEST_F(TaskFlagsTest, AutoArchiveSelectsOnlyIdleUnpinnedLooseTasks) {
  int64_t other_ws = workspace("/tmp/ws2");
  auto make = [&](int64_t ws, const std::string& extra) {
    int64_t id = task(ws);
    sql("UPDATE tasks SET last_activity_at = '2000-01-01T00:00:00+00:00'" + extra +
        " WHERE id = " + std::to_string(id));
    return id;
  };
  int64_t old_a = make(ws_, "");
  int64_t old_b = make(other_ws, "");
  int64_t excluded = make(ws_, "");
  make(ws_, ", status = 'running'");
  make(ws_, ", pinned_at = '2000-01-01T00:00:00+00:00'");
  make(ws_, ", archived_at = '2000-01-01T00:00:00+00:00'");
  sql("INSERT INTO group_chats(id, workspace_id, title, created_at) VALUES (1, " + std::to_string(ws_) + ", 'g', 'x')");
  make(ws_, ", group_id = 1");
  int64_t fresh = task(ws_);
  sql("UPDATE tasks SET last_activity_at = NULL WHERE id = " + std::to_string(task(ws_)));

  Json got = ok("auto_archive_tasks", {{"count", 7}, {"unit", "weeks"}, {"excludeIds", {excluded}}});
  std::set<int64_t> ids;
  for (const auto& t : got) {
    ids.insert(t["id"].get<int64_t>());
    EXPECT_TRUE(t["archived_at"].is_string());
  }
  EXPECT_EQ(ids, (std::set<int64_t>{old_a, old_b}));
  EXPECT_FALSE(get(fresh).archived_at.has_value());
  EXPECT_EQ(ok("auto_archive_tasks", {{"count", 7}, {"unit", "days"}, {"excludeIds", {excluded}}}),
            Json::array());
  // A count reaching before any representable time must fail cleanly, not crash.
  EXPECT_EQ(ok("auto_archive_tasks", {{"count", 4294967295u}, {"unit", "hours"}, {"excludeIds", Json::array()}}),
            Json::array());
  EXPECT_EQ(ok("auto_archive_tasks", {{"count", 4294967295u}, {"unit", "days"}, {"excludeIds", Json::array()}}),
            Json::array());
  EXPECT_EQ(ok("get_auto_archive_config", Json::object())["count"], 7);

  struct Bad {
    Json args;
    const char* needle;
  };
  const Bad bad[] = {
      {{{"count", -1}, {"unit", "days"}, {"excludeIds", Json::array()}}, "`count`"},
      {{{"count", 1.5}, {"unit", "days"}, {"excludeIds", Json::array()}}, "`count`"},
      {{{"count", 4294967296u}, {"unit", "days"}, {"excludeIds", Json::array()}}, "`count`"},
      {{{"count", 1}, {"unit", "days"}, {"excludeIds", {"a"}}}, "`excludeIds`"},
      {{{"count", 1}, {"unit", "days"}}, "`excludeIds`"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.args.dump());
    EXPECT_NE(err("auto_archive_tasks", b.args).find(b.needle), std::string::npos);
  }
}

TEST_F(TaskFlagsTest, AutoArchiveConfigDefaultsAndRoundTrip) {
  EXPECT_EQ(ok("get_auto_archive_config", Json::object()),
            (Json{{"enabled", true}, {"count", 7}, {"unit", "days"}}));
  struct Case {
    const char* enabled;
    const char* count;
    const char* unit;
    Json want;
  };
  const Case cases[] = {
      {"false", "0", "Hours", {{"enabled", false}, {"count", 7}, {"unit", "days"}}},
      {"False", " 3", "months", {{"enabled", true}, {"count", 7}, {"unit", "months"}}},
      {"true", "+12", "hours", {{"enabled", true}, {"count", 12}, {"unit", "hours"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.count);
    sql(std::string("INSERT OR REPLACE INTO app_settings(key, value) VALUES ('auto_archive_enabled','") +
        c.enabled + "'),('auto_archive_count','" + c.count + "'),('auto_archive_unit','" + c.unit + "')");
    EXPECT_EQ(ok("get_auto_archive_config", Json::object()), c.want);
  }
  EXPECT_TRUE(ok("set_auto_archive_config",
                 {{"config", {{"enabled", false}, {"count", 3}, {"unit", "weeks"}, {"x", 1}}}})
                  .is_null());
  EXPECT_EQ(setting("auto_archive_unit"), "days");
  EXPECT_EQ(setting("auto_archive_enabled"), "false");
  EXPECT_EQ(ok("get_auto_archive_config", Json::object()),
            (Json{{"enabled", false}, {"count", 3}, {"unit", "days"}}));
  std::string e = err("set_auto_archive_config", {{"config", {{"enabled", true}, {"count", 3}}}});
  EXPECT_NE(e.find("missing field `unit`"), std::string::npos) << e;
}

// ---- CLI settings

TEST_F(TaskFlagsTest, CliKindPathsAndStatus) {
  EXPECT_EQ(ok("get_cli_kind", Json::object()), "claude");
  sql("INSERT INTO app_settings(key, value) VALUES ('cli_kind', 'cursor')");
  EXPECT_EQ(ok("get_cli_kind", Json::object()), "claude");
  EXPECT_TRUE(ok("set_cli_kind", {{"kind", "codex"}}).is_null());
  EXPECT_EQ(setting("cli_kind"), "codex");
  EXPECT_NE(err("set_cli_kind", {{"kind", "Codex"}}).find("unknown variant `Codex`"), std::string::npos);

  ok("set_cli_path", {{"kind", "claude"}, {"value", "  /opt/claude  "}});
  ok("set_cli_path", {{"kind", "codex"}, {"value", "codex-x"}});
  EXPECT_EQ(ok("get_cli_path", {{"kind", "claude"}}), "/opt/claude");
  ok("set_cli_path", {{"kind", "codex"}, {"value", "   "}});
  EXPECT_TRUE(ok("get_cli_path", {{"kind", "codex"}}).is_null());
  EXPECT_EQ(ok("get_cli_path", {{"kind", "claude"}}), "/opt/claude") << "other families untouched";

  Json missing = ok("cli_status", {{"kind", "claude"}});
  EXPECT_EQ(missing, (Json{{"kind", "claude"}, {"resolvedPath", nullptr}, {"found", false},
                           {"manualOverride", "/opt/claude"}}));
  // An executable override that exists is found.
  fs::path bin = root_ / "bin" / "my-claude";
  fs::create_directories(bin.parent_path());
  { std::ofstream(bin) << "#!/bin/sh\n"; }
  fs::permissions(bin, fs::perms::owner_all);
  ok("set_cli_path", {{"kind", "claude"}, {"value", bin.string()}});
  Json found = ok("cli_status", {{"kind", "claude"}});
  EXPECT_EQ(found["found"], true);
  EXPECT_EQ(found["resolvedPath"], bin.string());
}

TEST_F(TaskFlagsTest, EnvVarsSwitchesAndNewTaskDefault) {
  ok("set_env_vars", {{"list", {{{"key", " FOO "}, {"value", " x "}}, {"BAR", ""}, {{"key", "FOO"}, {"value", "2"}}}}});
  EXPECT_EQ(ok("get_env_vars", Json::object()),
            (Json{{{"key", "FOO"}, {"value", " x "}}, {{"key", "BAR"}, {"value", ""}}, {{"key", "FOO"}, {"value", "2"}}}));
  ok("set_env_vars", {{"list", {{{"key", "1BAD"}, {"value", "v"}}, {{"key", "A-B"}, {"value", "v"}}, {{"key", ""}, {"value", "v"}}}}});
  EXPECT_FALSE(setting("env_vars").has_value());
  EXPECT_EQ(ok("get_env_vars", Json::object()), Json::array());
  sql("INSERT INTO app_settings(key, value) VALUES ('env_vars', 'not json')");
  EXPECT_EQ(ok("get_env_vars", Json::object()), Json::array());
  EXPECT_NE(err("set_env_vars", {{"list", {{{"key", "A"}}}}}).find("missing field `value`"), std::string::npos);
  EXPECT_NE(err("set_env_vars", {{"list", {{"A", "b", "c"}}}}).find("`list`"), std::string::npos);

  for (const char* name : {"code_checkpoints_enabled", "account_usage_enabled"}) {
    SCOPED_TRACE(name);
    std::string key(name);
    EXPECT_EQ(ok("get_" + key, Json::object()), true);
    ok("set_" + key, {{"value", false}});
    EXPECT_EQ(setting(key), "false");
    EXPECT_EQ(ok("get_" + key, Json::object()), false);
    sql("UPDATE app_settings SET value = 'False' WHERE key = '" + key + "'");
    EXPECT_EQ(ok("get_" + key, Json::object()), true);
    EXPECT_NE(err("set_" + key, {{"value", "false"}}).find("`value`"), std::string::npos);
  }

  Json def = ok("get_new_task_config", Json::object());
  EXPECT_EQ(def.size(), 33u);
  EXPECT_EQ(def["effort"], "max");
  EXPECT_EQ(def["permission_mode"], "bypassPermissions");
  EXPECT_TRUE(def["pi_thinking"].is_null());
}

}  // namespace
}  // namespace tw::config_cmds::testing
