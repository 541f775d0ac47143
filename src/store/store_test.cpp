#include <sqlite3.h>
#include <nlohmann/json.hpp>
#include "store/enums.h"
#include "store/new_task_config.h"
#include "store/permission_answers.h"
#include "store/secrets.h"
#include "store/settings.h"
#include "store/task_family_config.h"
#include "store/tasks.h"
#include "store/test_support.h"
#include "store/workspaces.h"

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace tw::store {
namespace {

using testing::rows;
using testing::StoreTest;

TEST_F(StoreTest, NewTaskJsonMatchesGolden) {
  auto h = open();
  auto c = h.lock();
  auto ws = upsert_workspace(*c, "demo", "/tmp/demo", true);
  Task t = insert_task(*c, ws.id, "Fix \"it\"", Model::kSonnet, Effort::kLow,
                       PermissionMode::kPlan, CliKind::kCodex, std::string("p1"), std::nullopt);
  EXPECT_EQ(task_to_json(t),
            R"({"id":1,"workspace_id":1,"title":"Fix \"it\"","claude_session_id":null,"status":"idle",)"
            R"("model":"sonnet","effort":"low","permission_mode":"plan","cli_kind":"codex","unread":false,)"
            R"("created_at":"2024-05-01T10:00:00+00:00","last_activity_at":"2024-05-01T10:00:00+00:00",)"
            R"("pinned_at":null,"provider_id":"p1","provider_model":null,"worktree_path":null,)"
            R"("worktree_branch":null,"archived_at":null,"codex_effort":"medium","codex_approval":"auto",)"
            R"("codex_model":null,"codex_provider_id":null,"codex_provider_model":null,"codex_thread_id":null,)"
            R"("codex_relay_pinned_model":"","codex_relay_placeholder":"","opencode_session_id":null,)"
            R"("opencode_model":null,"opencode_provider_id":null,"opencode_provider_model":null,)"
            R"("opencode_agent":null,"opencode_permission":null,"opencode_effort":"default",)"
            R"("kimi_session_id":null,"kimi_model":null,"kimi_mode":null,"kimi_thinking":null,)"
            R"("qoder_session_id":null,"qoder_model":null,"qoder_effort":"default","qoder_permission":"default",)"
            R"("qoder_context_window":null,"hermes_session_id":null,"hermes_model":null,"hermes_provider_id":null,)"
            R"("hermes_provider_model":null,"pi_provider":null,"pi_model":null,"pi_thinking":null,)"
            R"("dsh_preset":null,"dsh_model":null,"dsh_permission":null,"group_id":null,"member_id":null})");
}

TEST_F(StoreTest, RowMappingFallsBackForUnknownStoredValues) {
  auto h = open();
  auto c = h.lock();
  auto ws = upsert_workspace(*c, "w", "/w", false);
  Task t = insert_task(*c, ws.id, "t", Model::kOpus, Effort::kHigh, PermissionMode::kDefault,
                       CliKind::kClaude, std::nullopt, std::nullopt);
  ASSERT_EQ(sqlite3_exec(c->db(),
                         "UPDATE tasks SET status='Running', model='gpt', cli_kind='reclaude', unread=7, "
                         "qoder_effort='huge', qoder_context_window=-5, pi_thinking='deep', "
                         "last_activity_at=NULL",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  Task r = get_task(*c, t.id);
  EXPECT_EQ(r.status, TaskStatus::kIdle);
  EXPECT_EQ(r.model, Model::kOpus);
  EXPECT_EQ(r.cli_kind, CliKind::kClaude);
  EXPECT_TRUE(r.unread);
  EXPECT_EQ(r.qoder_effort, QoderEffort::kDefault);
  EXPECT_EQ(r.qoder_context_window, std::nullopt);
  EXPECT_EQ(r.pi_thinking, std::nullopt);
  EXPECT_EQ(r.last_activity_at, r.created_at);
  try {
    get_task(*c, 42);
    ADD_FAILURE();
  } catch (const AppError& e) {
    EXPECT_EQ(std::string(e.what()), "not found: task 42");
  }
}

// The listing written straight from the rows must read every column as the Task record
// does: stored values the record reads with a fallback, NULLs, bytes that need escaping or
// are not UTF-8, numbers where text belongs.
TEST_F(StoreTest, ListingJsonFromRowsMatchesTheRecordsJson) {
  struct Case {
    const char* name;
    const char* set;
  };
  const Case cases[] = {
      {"as inserted", "title = title"},
      {"unknown enum names fall back", "status='Running', model='gpt', effort='', permission_mode='x', "
                                       "cli_kind='reclaude', codex_effort='max', codex_approval='ro', "
                                       "opencode_effort='huge', qoder_effort='huge', qoder_permission='all'"},
      {"NULL enums fall back", "qoder_effort=NULL, qoder_permission=NULL, pi_thinking=NULL"},
      {"every optional set", "claude_session_id='s', pinned_at='p', provider_id='pi', provider_model='pm', "
                             "worktree_path='/w/t', worktree_branch='b', archived_at='a', codex_model='cm', "
                             "codex_provider_id='cp', codex_provider_model='cpm', codex_thread_id='th', "
                             "codex_relay_pinned_model='rp', codex_relay_placeholder='ph', "
                             "opencode_session_id='os', opencode_model='om', opencode_provider_id='op', "
                             "opencode_provider_model='opm', opencode_agent='oa', opencode_permission='ask', "
                             "kimi_session_id='ks', kimi_model='km', kimi_mode='kmo', kimi_thinking='kt', "
                             "qoder_session_id='qs', qoder_model='qm', qoder_context_window=200000, "
                             "hermes_session_id='hs', hermes_model='hm', hermes_provider_id='hp', "
                             "hermes_provider_model='hpm', pi_provider='pp', pi_model='pm2', pi_thinking='xhigh', "
                             "dsh_preset='dp', dsh_model='dm', dsh_permission='dperm', member_id='m1', unread=1"},
      {"missing activity time reads the creation time", "last_activity_at=NULL"},
      {"negative context window and unknown thinking read null", "qoder_context_window=-5, pi_thinking='deep'"},
      {"zero context window is kept", "qoder_context_window=0, pi_thinking='off'"},
      {"escapes, controls and bytes that are not UTF-8",
       "title='a\"b\\c' || char(10) || char(1) || '修复' || CAST(X'FF61E4B8' AS TEXT), worktree_path='C:\\x'"},
      {"numbers where text belongs", "title=42, claude_session_id=1.5, unread='yes'"},
      {"text where numbers belong", "qoder_context_window='12', unread='3'"},
  };
  auto h = open();
  auto c = h.lock();
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto ws = upsert_workspace(*c, k.name, std::string("/w/") + k.name, false);
    int64_t first = 0;
    for (const char* title : {"one", "two"}) {
      int64_t id = insert_task(*c, ws.id, title, Model::kSonnet, Effort::kLow, PermissionMode::kPlan,
                               CliKind::kCodex, std::nullopt, std::nullopt).id;
      if (!first) first = id;
    }
    const std::string sql = std::string("UPDATE tasks SET ") + k.set + " WHERE id = " + std::to_string(first);
    ASSERT_EQ(sqlite3_exec(c->db(), sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(c->db());
    const std::string listed = list_tasks_json(*c, ws.id);
    EXPECT_EQ(listed, tasks_to_json(list_tasks(*c, ws.id)));
    EXPECT_EQ(nlohmann::json::parse(listed).size(), 2u);
    // In pieces: each piece ends after a whole row, and together they are the same text.
    std::vector<std::string> pieces;
    std::string rest = list_tasks_json(*c, ws.id, 1, [&](std::string p) { pieces.push_back(std::move(p)); });
    ASSERT_EQ(pieces.size(), 2u);
    EXPECT_EQ(pieces[0].back(), '}');
    EXPECT_EQ(pieces[0] + pieces[1] + rest, listed);
    EXPECT_EQ(rest, "]");
  }
  EXPECT_EQ(list_tasks_json(*c, 999), "[]");
  int called = 0;
  EXPECT_EQ(list_tasks_json(*c, 999, 1, [&](std::string) { ++called; }), "[]");
  EXPECT_EQ(called, 0);
}

TEST_F(StoreTest, ListsOrderByActivityThenIdAndSkipGroupAndBoardTasks) {
  auto h = open();
  auto c = h.lock();
  auto ws = upsert_workspace(*c, "w", "/w", false);
  auto mk = [&](const char* title) {
    return insert_task(*c, ws.id, title, Model::kOpus, Effort::kHigh, PermissionMode::kDefault,
                       CliKind::kClaude, std::nullopt, std::nullopt).id;
  };
  int64_t a = mk("a"), b = mk("b"), g = mk("g"), card = mk("card");
  now_ += std::chrono::seconds(5);
  int64_t later = mk("later");
  set_task_group_member(*c, g, 9, "m");
  sqlite3_exec(c->db(), ("UPDATE tasks SET board_card_id = 3 WHERE id = " + std::to_string(card)).c_str(),
               nullptr, nullptr, nullptr);
  set_task_archived(*c, a, true);  // archived tasks are still listed
  std::vector<int64_t> ids;
  for (const auto& t : list_tasks(*c, ws.id)) ids.push_back(t.id);
  EXPECT_EQ(ids, (std::vector<int64_t>{later, b, a}));
  EXPECT_EQ(list_all_tasks(*c).size(), 3u);
  EXPECT_TRUE(list_tasks(*c, 999).empty());
  EXPECT_EQ(get_task_group_member(*c, g), std::make_optional(std::make_pair(int64_t{9}, std::string("m"))));
  try {
    set_task_group_member(*c, 777, 1, "m");
    ADD_FAILURE();
  } catch (const AppError& e) {
    EXPECT_EQ(std::string(e.what()), "not found: task 777");
  }
}

TEST_F(StoreTest, AutoArchiveTakesOnlyIdleUnpinnedTasksStrictlyOlderThanTheCutoff) {
  auto h = open();
  auto c = h.lock();
  auto ws = upsert_workspace(*c, "w", "/w", false);
  auto mk = [&] {
    return insert_task(*c, ws.id, "t", Model::kOpus, Effort::kHigh, PermissionMode::kDefault,
                       CliKind::kClaude, std::nullopt, std::nullopt).id;
  };
  int64_t old_idle = mk(), old_running = mk(), old_pinned = mk(), old_excluded = mk();
  now_ += std::chrono::hours(48);
  int64_t at_cutoff = mk();
  set_task_status(*c, old_running, TaskStatus::kRunning);
  set_task_pinned(*c, old_pinned, true);
  now_ += std::chrono::hours(48);
  const int64_t excluded[] = {old_excluded};
  auto archived = auto_archive_tasks(*c, 2, "days", excluded);
  EXPECT_EQ(archived, std::vector<int64_t>{old_idle});
  EXPECT_TRUE(get_task(*c, old_idle).archived_at.has_value());
  EXPECT_FALSE(get_task(*c, at_cutoff).archived_at.has_value());
  EXPECT_EQ(reset_running_to_idle(*c), 1);
  EXPECT_EQ(reset_running_to_idle(*c), 0);
  using namespace std::chrono;
  auto base = sys_days{year{2024} / 3 / 31};
  EXPECT_EQ(auto_archive_cutoff(base, 1, "months"), sys_days{year{2024} / 2 / 29});
  EXPECT_EQ(auto_archive_cutoff(base, 3, "Hours"), base - days{3});
}

TEST_F(StoreTest, RenameTrimsAndRefusesBlankTitles) {
  auto h = open();
  auto c = h.lock();
  auto ws = upsert_workspace(*c, "w", "/w", false);
  auto id = insert_task(*c, ws.id, "t", Model::kOpus, Effort::kHigh, PermissionMode::kDefault,
                        CliKind::kClaude, std::nullopt, std::nullopt).id;
  rename_task(*c, id, "\u3000 new name \n");
  EXPECT_EQ(get_task(*c, id).title, "new name");
  try {
    rename_task(*c, id, " \u00A0 ");
    ADD_FAILURE();
  } catch (const AppError& e) {
    EXPECT_EQ(std::string(e.what()), "invalid input: title 不能为空");
  }
}

TEST_F(StoreTest, CreateTaskWithConfigWritesOnlyItsFamilyAndRollsBackOnFailure) {
  auto h = open();
  auto c = h.lock();
  auto ws = upsert_workspace(*c, "w", "/w", false);
  NewTaskConfig q;
  q.cli_kind = CliKind::kQoder;
  q.codex_model = "ignored";
  Task t = create_task_with_config(*c, ws.id, "q", q);
  EXPECT_EQ(rows(*c, "SELECT qoder_effort, qoder_permission, qoder_context_window, codex_model FROM tasks"),
            std::vector<std::string>{"default|default|NULL|NULL"});
  EXPECT_EQ(t.effort, Effort::kMax);

  NewTaskConfig pi;
  pi.cli_kind = CliKind::kPi;
  pi.pi_provider = "";
  try {
    create_task_with_config(*c, ws.id, "pi", pi);
    ADD_FAILURE();
  } catch (const AppError& e) {
    EXPECT_EQ(std::string(e.what()), "invalid input: Pi provider 与 model 必须同时设置或同时清空");
  }
  // No half-configured task stays behind.
  EXPECT_EQ(rows(*c, "SELECT COUNT(*) FROM tasks"), std::vector<std::string>{"1"});
}

TEST_F(StoreTest, ConfigChangesAreRememberedAsTheNextDefault) {
  auto h = open();
  auto c = h.lock();
  auto ws = upsert_workspace(*c, "w", "/w", false);
  auto id = insert_task(*c, ws.id, "t", Model::kOpus, Effort::kHigh, PermissionMode::kDefault,
                        CliKind::kClaude, std::nullopt, std::nullopt).id;
  EXPECT_EQ(get_new_task_config(*c), NewTaskConfig{});
  set_opencode_session_id(*c, id, "s1");
  Task t = update_opencode_permission(*c, id, std::string("ask"));
  EXPECT_EQ(t.opencode_session_id, std::optional<std::string>(""));
  set_opencode_session_id(*c, id, "s2");
  EXPECT_EQ(update_opencode_permission(*c, id, std::string("ask")).opencode_session_id,
            std::optional<std::string>("s2"));
  update_task_config(*c, id, Model::kHaiku, Effort::kLow, PermissionMode::kPlan, CliKind::kOpencode,
                     std::nullopt, std::nullopt);
  NewTaskConfig d = get_new_task_config(*c);
  EXPECT_EQ(d.model, Model::kHaiku);
  EXPECT_EQ(d.cli_kind, CliKind::kOpencode);
  EXPECT_EQ(d.opencode_permission, std::optional<std::string>("ask"));
  EXPECT_EQ(d.qoder_effort, std::optional<QoderEffort>(QoderEffort::kDefault));
  EXPECT_EQ(d.pi_thinking, std::nullopt);
  // An unreadable stored default gives the whole built-in default.
  set_setting(*c, "new_task_config", R"({"model":"haiku","effort":"huge","permission_mode":"plan"})");
  EXPECT_EQ(get_new_task_config(*c), NewTaskConfig{});
}

// A new OpenCode permission opens a new session; the emptied one joins the task's earlier
// sessions, in order. The same permission again, or an empty session, adds nothing; a
// fresh start forgets them all.
TEST_F(StoreTest, OpencodePermissionSwitchKeepsTheEarlierSessions) {
  auto h = open();
  auto c = h.lock();
  auto ws = upsert_workspace(*c, "w", "/w", false);
  auto id = insert_task(*c, ws.id, "t", Model::kOpus, Effort::kHigh, PermissionMode::kDefault,
                        CliKind::kOpencode, std::nullopt, std::nullopt).id;
  using V = std::vector<std::string>;
  EXPECT_EQ(opencode_prior_sessions(*c, id), V{});
  set_opencode_session_id(*c, id, "ses_1");
  update_opencode_permission(*c, id, std::string("ask"));
  EXPECT_EQ(opencode_prior_sessions(*c, id), V{"ses_1"});
  update_opencode_permission(*c, id, std::string("auto"));  // no session yet: nothing to keep
  EXPECT_EQ(opencode_prior_sessions(*c, id), V{"ses_1"});
  set_opencode_session_id(*c, id, "ses_2");
  update_opencode_permission(*c, id, std::string("auto"));  // the same permission keeps the session
  EXPECT_EQ(get_task(*c, id).opencode_session_id, std::optional<std::string>("ses_2"));
  update_opencode_permission(*c, id, std::nullopt);
  EXPECT_EQ(opencode_prior_sessions(*c, id), (V{"ses_1", "ses_2"}));
  EXPECT_EQ(get_task(*c, id).opencode_session_id, std::optional<std::string>(""));
  EXPECT_EQ(opencode_prior_sessions(*c, 999), V{});

  const std::string odd = "UPDATE tasks SET opencode_prior_sessions = '{\"not\":\"a list\"}' WHERE id = " + std::to_string(id);
  ASSERT_EQ(sqlite3_exec(c->db(), odd.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  EXPECT_EQ(opencode_prior_sessions(*c, id), V{}) << "an unreadable value reads as none";
  set_opencode_prior_sessions(*c, id, {"ses_1", "ses_2"});
  clear_all_session_ids(*c, id);
  EXPECT_EQ(opencode_prior_sessions(*c, id), V{});
}

TEST_F(StoreTest, WorkspacesUpsertReorderAndCascade) {
  auto h = open();
  auto c = h.lock();
  auto a = upsert_workspace(*c, "A", "/a", false);
  auto b = upsert_workspace(*c, "B", "/b", false);
  auto cc = upsert_workspace(*c, "C", "/c", true);
  auto again = upsert_workspace(*c, "renamed", "/a", true);
  EXPECT_EQ(again, a);
  EXPECT_EQ(rows(*c, "SELECT path, sort_order FROM workspaces ORDER BY id"),
            (std::vector<std::string>{"/a|0", "/b|-1", "/c|-2"}));
  const int64_t order[] = {a.id, cc.id};
  set_workspace_sort_order(*c, order);
  std::vector<std::string> names;
  for (const auto& w : list_workspaces(*c)) names.push_back(w.name);
  EXPECT_EQ(names, (std::vector<std::string>{"B", "A", "C"}));
  EXPECT_EQ(workspace_to_json(cc), R"({"id":3,"name":"C","path":"/c","git_detected":true})");
  EXPECT_EQ(workspace_to_bridge_json(b), R"({"id":2,"name":"B","path":"/b","gitDetected":false})");
  insert_task(*c, b.id, "t", Model::kOpus, Effort::kHigh, PermissionMode::kDefault, CliKind::kClaude,
              std::nullopt, std::nullopt);
  delete_workspace(*c, b.id);
  EXPECT_EQ(rows(*c, "SELECT COUNT(*) FROM tasks"), std::vector<std::string>{"0"});
  try {
    get_workspace_by_path(*c, "/b");
    ADD_FAILURE();
  } catch (const AppError& e) {
    EXPECT_EQ(std::string(e.what()), "not found: workspace /b");
  }
}

TEST_F(StoreTest, SettingsReadTheirDefaultsForUnreadableValues) {
  auto h = open();
  auto c = h.lock();
  struct Case {
    const char* name;
    const char* count;
    const char* unit;
    AutoArchiveConfig want;
  };
  const Case cases[] = {
      {"zero", "0", "Hours", {true, 7, "days"}},
      {"negative", "-3", "hours", {true, 7, "hours"}},
      {"trailing letters", "12ab", "months", {true, 7, "months"}},
      {"leading space", " 12", "days", {true, 7, "days"}},
      {"too large", "4294967296", "days", {true, 7, "days"}},
      {"plus sign", "+12", "days", {true, 12, "days"}},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    set_setting(*c, "auto_archive_count", cs.count);
    set_setting(*c, "auto_archive_unit", cs.unit);
    EXPECT_EQ(get_auto_archive_config(*c), cs.want);
  }
  set_setting(*c, "keepalive_on_screen_off", "FALSE");
  EXPECT_TRUE(get_keepalive_on_screen_off(*c));
  set_setting(*c, "example_workspace_seeded", "1");
  EXPECT_FALSE(get_example_workspace_seeded(*c));
  set_setting(*c, "cli_kind", "codex ");
  EXPECT_EQ(get_cli_kind(*c), CliKind::kClaude);

  set_env_vars(*c, {{"  FOO ", " v "}, {"1BAD", "x"}, {"", "y"}});
  EXPECT_EQ(get_setting(*c, "env_vars"), std::optional<std::string>(R"([{"key":"FOO","value":"sealed: v "}])"));
  EXPECT_EQ(get_env_vars(*c), (std::vector<EnvVar>{{"FOO", " v "}}));
  set_env_vars(*c, {{"9", "x"}});
  EXPECT_EQ(get_setting(*c, "env_vars"), std::nullopt);
  set_setting(*c, "env_vars", R"([{"key":"A"}])");
  EXPECT_TRUE(get_env_vars(*c).empty());

  set_setting(*c, "cli_paths", "not json");
  EXPECT_EQ(get_cli_path(*c, CliKind::kPi), std::nullopt);
  set_cli_path(*c, CliKind::kPi, std::string(" /bin/pi "));
  EXPECT_EQ(get_setting(*c, "cli_paths"), std::optional<std::string>(R"({"pi":"/bin/pi"})"));
  set_cli_path(*c, CliKind::kPi, std::string("   "));
  EXPECT_EQ(get_setting(*c, "cli_paths"), std::optional<std::string>("{}"));
}

// Users put API keys in these: the values are sealed like provider keys; the window still
// reads and edits them in the clear.
TEST_F(StoreTest, EnvVarValuesAreSealedAtRestAndOldRowsAreSealedAtStart) {
  // As an earlier version left them: clear values, one empty, one sealed elsewhere.
  raw("CREATE TABLE IF NOT EXISTS app_settings (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
      R"(INSERT INTO app_settings (key, value) VALUES ('env_vars', '[{"key":"OPENAI_API_KEY","value":"sk-plain"},)"
      R"({"key":"EMPTY","value":""},{"key":"COPIED","value":"foreign:x"}]');)");
  {
    auto h = open();
    auto c = h.lock();
    EXPECT_EQ(get_setting(*c, "env_vars"),
              std::optional<std::string>(R"([{"key":"OPENAI_API_KEY","value":"sealed:nialp-ks"},)"
                                         R"({"key":"EMPTY","value":""},{"key":"COPIED","value":"foreign:x"}])"));
    EXPECT_EQ(get_env_vars(*c), (std::vector<EnvVar>{{"OPENAI_API_KEY", "sk-plain"}, {"EMPTY", ""}, {"COPIED", ""}}));
    set_env_vars(*c, {{"OPENAI_API_KEY", "sk-new"}, {"HTTP_PROXY", "http://127.0.0.1:1"}});
    EXPECT_EQ(get_setting(*c, "env_vars"),
              std::optional<std::string>(R"([{"key":"OPENAI_API_KEY","value":"sealed:wen-ks"},)"
                                         R"({"key":"HTTP_PROXY","value":"sealed:1:1.0.0.721//:ptth"}])"));
  }
  // Without an installation key the start goes on and nothing is written in the clear.
  Sealer broken = testing::fake_sealer();
  broken.seal = [](std::string_view) -> std::string { throw AppError::internal("secret key unavailable"); };
  auto h = StoreHandle::open(db_file_, {broken, [this] { return now_; }});
  auto c = h.lock();
  EXPECT_EQ(get_env_vars(*c), (std::vector<EnvVar>{{"OPENAI_API_KEY", "sk-new"}, {"HTTP_PROXY", "http://127.0.0.1:1"}}));
  EXPECT_THROW(set_env_vars(*c, {{"A", "clear"}}), AppError);
  EXPECT_EQ(get_env_vars(*c).size(), 2u);
}

TEST_F(StoreTest, ProviderKeysAreSealedAtRest) {
  auto h = open();
  auto c = h.lock();
  sqlite3_exec(c->db(),
               "INSERT INTO model_providers (id, kind, name, api_key, created_at) VALUES "
               "('p', 'custom', 'P', 'plain-old', 't')",
               nullptr, nullptr, nullptr);
  EXPECT_EQ(get_provider_api_key(*c, "p"), "plain-old");
  set_provider_api_key(*c, "p", "sk-secret");
  EXPECT_EQ(rows(*c, "SELECT api_key FROM model_providers WHERE id = 'p'"), std::vector<std::string>{"sealed:terces-ks"});
  EXPECT_EQ(get_provider_api_key(*c, "p"), "sk-secret");
  set_provider_api_key(*c, "p", "");
  EXPECT_EQ(rows(*c, "SELECT api_key FROM model_providers WHERE id = 'p'"), std::vector<std::string>{""});
}

// A first start's rows from above the store go into the file before it is put in place;
// an existing store never runs them, and a failing one leaves the new store usable.
TEST_F(StoreTest, ANewStoreTakesItsFirstRowsAndAnExistingOneDoesNot) {
  int runs = 0;
  auto with_rows = [&](std::function<void(Conn&)> fill) {
    StoreOptions o{testing::fake_sealer(), [this] { return now_; }};
    o.new_store_rows = std::move(fill);
    return StoreHandle::open(db_file_, o);
  };
  {
    auto db = with_rows([&](Conn& c) { ++runs; set_setting(c, "first_row", "here"); });
    EXPECT_EQ(get_setting(*db.lock(), "first_row"), "here");
  }
  {
    auto db = with_rows([&](Conn& c) { ++runs; set_setting(c, "first_row", "again"); });
    EXPECT_EQ(get_setting(*db.lock(), "first_row"), "here");
  }
  EXPECT_EQ(runs, 1);
  std::filesystem::remove_all(data_dir_);
  auto db = with_rows([](Conn&) { throw AppError::io("disk said no"); });
  EXPECT_EQ(get_setting(*db.lock(), "first_row"), std::nullopt);
  set_setting(*db.lock(), "later", "written");
  EXPECT_EQ(get_setting(*db.lock(), "later"), "written");
}


// Everything a file holds, read by a plain connection of its own (no gate, no store code):
// its journal mode, schema mark, integrity, every schema entry and every row of every table.
std::vector<std::string> file_contents(const std::filesystem::path& file) {
  std::vector<std::string> out;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return {"cannot open"};
  }
  auto each = [&](const std::string& sql, const std::string& label) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
      out.push_back(label + ": " + sqlite3_errmsg(db));
      return;
    }
    while (sqlite3_step(st) == SQLITE_ROW) {
      std::string row = label + ":";
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        const unsigned char* v = sqlite3_column_text(st, i);
        row += v ? std::string(" ") + reinterpret_cast<const char*>(v) : std::string(" NULL");
      }
      out.push_back(row);
    }
    sqlite3_finalize(st);
  };
  each("PRAGMA journal_mode", "journal");
  each("PRAGMA user_version", "mark");
  each("PRAGMA integrity_check", "integrity");
  each("SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY type, name", "schema");
  std::vector<std::string> tables;
  {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name", -1, &st, nullptr);
    while (sqlite3_step(st) == SQLITE_ROW) tables.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
    sqlite3_finalize(st);
  }
  for (const auto& t : tables) each("SELECT * FROM \"" + t + "\" ORDER BY rowid", t);
  sqlite3_close(db);
  return out;
}

// A store made from nothing is built in memory and put in place whole: the moment the open
// returns, the file on disk, read by anyone, is a complete write-ahead-log store with the
// schema mark, its first rows and nothing to repair, holding exactly what a store built in
// place holds (here one whose side file cannot be made), and nothing is left beside it.
// Its first write then goes to the file as any write does.
TEST_F(StoreTest, AStoreBuiltWholeIsCompleteOnDiskAndHoldsWhatOneBuiltInPlaceHolds) {
  auto with_rows = [this](const std::filesystem::path& file) {
    StoreOptions o{testing::fake_sealer(), [this] { return now_; }};
    o.new_store_rows = [](Conn& c) { set_setting(c, "first_row", "here"); };
    return StoreHandle::open(file, o);
  };
  const auto in_place_dir = root_ / "in-place";
  const auto in_place = in_place_dir / "tarnwheel.db";
  std::filesystem::create_directories(in_place.string() + ".new");  // no side file can be made
  std::vector<std::string> whole, placed;
  {
    auto built = with_rows(db_file_);
    whole = file_contents(db_file_);
    auto made_in_place = with_rows(in_place);
    placed = file_contents(in_place);
  }
  ASSERT_FALSE(whole.empty());
  EXPECT_EQ(whole[0], "journal: wal");
  EXPECT_EQ(whole[2], "integrity: ok");
  EXPECT_NE(std::find(whole.begin(), whole.end(), "app_settings: first_row here"), whole.end());
  // The in-place start has no first rows of its own: those go only into a store built whole.
  std::vector<std::string> expected = placed;
  expected.push_back("app_settings: first_row here");
  auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  EXPECT_EQ(sorted(whole), sorted(expected));
  for (const char* rest : {".new", ".new-wal", ".new-journal", "-journal"}) {
    EXPECT_FALSE(std::filesystem::exists(db_file_.string() + rest)) << rest;
  }
  EXPECT_EQ(std::filesystem::status(db_file_).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // Reopened: an existing store now, checked, its rows as they were; a write reaches the file.
  {
    auto again = open();
    set_setting(*again.lock(), "later", "written");
  }
  auto after = file_contents(db_file_);
  EXPECT_NE(std::find(after.begin(), after.end(), "app_settings: later written"), after.end());
  EXPECT_EQ(after[2], "integrity: ok");
}

// Answers read back per task in the order given, with or without the tool call they name
// and the agent's option they chose, and go with their task.
TEST_F(StoreTest, PermissionAnswersReadBackPerTaskAndGoWithTheirTask) {
  auto h = open();
  auto c = h.lock();
  auto ws = upsert_workspace(*c, "w", "/w", false);
  auto mk = [&] {
    return insert_task(*c, ws.id, "t", Model::kOpus, Effort::kHigh, PermissionMode::kDefault,
                       CliKind::kClaude, std::nullopt, std::nullopt)
        .id;
  };
  const int64_t a = mk(), b = mk();
  const PermissionAnswerRecord first{a, "toolu_1", "allow", "Edit", 1000};
  const PermissionAnswerRecord second{a, std::nullopt, "deny", "Bash", 2000};
  const PermissionAnswerRecord chosen{a,    "call_3",     "allow", "AskUserQuestion",
                                      3000, "allow_once", "Yes"};
  insert_permission_answer(*c, first);
  insert_permission_answer(*c, {b, "toolu_9", "allow_always", "Write", 1500});
  insert_permission_answer(*c, second);
  insert_permission_answer(*c, chosen);
  EXPECT_EQ(list_permission_answers(*c, a),
            (std::vector<PermissionAnswerRecord>{first, second, chosen}));
  delete_task(*c, a);
  EXPECT_TRUE(list_permission_answers(*c, a).empty());
  EXPECT_EQ(list_permission_answers(*c, b).size(), 1u);
}

}  // namespace
}  // namespace tw::store
