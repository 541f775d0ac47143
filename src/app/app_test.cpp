#include "app/app.h"

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

namespace tw::app {
namespace {

TEST(AppendBrowserArgument, Cases) {
  const std::string flag = "--disable-features=CalculateNativeWinOcclusion";
  struct Case {
    const char* name;
    std::optional<std::string> current;
    std::string expected;
  };
  const Case cases[] = {
      {"unset", std::nullopt, flag},
      {"one other argument", "--foo", "--foo " + flag},
      {"spaces kept untrimmed", "  --foo  ", "  --foo   " + flag},
      {"already a piece", "--a\t" + flag + "  --b", "--a\t" + flag + "  --b"},
      {"listed with another feature", "--disable-features=CalculateNativeWinOcclusion,Other",
       "--disable-features=CalculateNativeWinOcclusion,Other " + flag},
      {"white space only", " \t ", flag},
      {"empty", "", flag},
      {"different case is another piece", "--DISABLE-features=CalculateNativeWinOcclusion",
       "--DISABLE-features=CalculateNativeWinOcclusion " + flag},
      {"unicode space separates", "--a\xe3\x80\x80" + flag, "--a\xe3\x80\x80" + flag},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(append_browser_argument(c.current, flag), c.expected);
  }
}

TEST(LaunchOptions, SwitchesAndFiles) {
  auto o = parse_launch_options({"--headless", "--port", "8123", "a.txt", "-x"});
  ASSERT_TRUE(o);
  EXPECT_TRUE(o->headless);
  EXPECT_EQ(o->port, 8123);
  EXPECT_EQ(o->args, (std::vector<std::string>{"--headless", "a.txt", "-x"}));
  EXPECT_EQ(parse_launch_options({"--port=9"})->port, 9);
  EXPECT_FALSE(parse_launch_options({"--port"}));
  EXPECT_FALSE(parse_launch_options({"--port", "70000"}));
  EXPECT_FALSE(parse_launch_options({"--port", "12x"}));
}

}  // namespace
}  // namespace tw::app

#include <stdlib.h>
#include <nlohmann/json.hpp>

#include "agent_config/palette/palette.h"
#include "app/setup.h"
#include "dispatch/state.h"
#include "drivers/driver/driver.h"
#include "drivers/acp/acp.h"
#include "drivers/claude/claude.h"
#include "drivers/opencode/opencode.h"
#include "features/board/board.h"
#include "features/commit_message/commit_message.h"
#include "features/default_workspace/default_workspace.h"
#include "features/open_with/open_with.h"
#include "features/terminals/terminals.h"
#include "features/voice/voice.h"
#include "git/watch.h"
#include "tasks/lifecycle/task_cmds.h"

namespace tw::app {
namespace {

struct NullSink : EventSink {
  void emit(std::string_view, nlohmann::json) override {}
};

// A fresh home and data folders under a new temporary root, for a whole set-up.
std::filesystem::path fresh_home() {
  std::string tmpl = tw_temp_template("tw-app-setup-XXXXXX");
  std::filesystem::path root = mkdtemp(tmpl.data());
  for (auto [var, dir] : {std::pair{"HOME", "home"}, {"XDG_DATA_HOME", "data"}, {"XDG_CONFIG_HOME", "config"},
                          {"XDG_STATE_HOME", "state"}}) {
    std::filesystem::create_directories(root / dir);
    ::setenv(var, (root / dir).c_str(), 1);
  }
  return root;
}

// The whole set-up of `app`; the example workspace is finished after set-up has
// returned, on the seeding's thread, which this waits for. Null seeding: none ran.
SetupResult set_up_and_seed(dispatch::App& app, bool& seeded) {
  app.manage(std::make_shared<open_with::PendingOpenFiles>());
  SetupResult result = app_setup(app, LaunchOptions{}, "/nonexistent/tarnwheel");
  auto seeding = app.try_state<default_workspace::ExampleSeeding>();
  seeded = seeding != nullptr;
  if (seeding) seeding->wait();
  return result;
}

TEST(AppSetup, StepsRunInTheirFixedOrderAndLeaveTheStateManaged) {
  std::filesystem::path root = fresh_home();
  boost::asio::io_context io;
  NullSink sink;
  dispatch::App app(io, sink);
  bool seeded = false;
  auto result = set_up_and_seed(app, seeded);
  ASSERT_TRUE(seeded);
  const std::vector<std::string> order{
      "data_dir",        "relay_sessions", "git_on_path",   "orphan_guard",
      "legacy_database", "open_store",     "reset_running", "mark_interrupted_group_turns",
      "seed_workspaces", "app_state",      "send_driver",   "terminals",
      "group_chat",      "keepalive",      "bots",          "bridge",
      "resume_watch",    "board",          "scheduler",     "commands_watcher",
      "git_watcher",     "open_with",      "child_reaper",  "voice"};
  EXPECT_EQ(result.steps, order);
  auto st = app.try_state<state::AppState>();
  ASSERT_TRUE(st);
  EXPECT_TRUE(app.try_state<voice::VoiceManager>());
  EXPECT_EQ(st->data_dir, root / "data" / "com.tarnwheel.desktop");
  EXPECT_TRUE(std::filesystem::exists(st->data_dir / "tarnwheel.db"));
  // Its notes file's name follows the system's language; the README stands in both.
  EXPECT_TRUE(std::filesystem::exists(st->data_dir / "ExampleWorkspace" / "README.md"));
  // The terminal registries, and the TUI guard lent to the send and task commands.
  EXPECT_TRUE(app.try_state<terminals::TerminalRegistry>());
  EXPECT_TRUE(app.try_state<terminals::TuiState>());
  auto task_hooks = app.try_state<task_cmds::TaskCmdsHooks>();
  ASSERT_TRUE(task_hooks && task_hooks->tui_holds_task);
  EXPECT_FALSE(task_hooks->tui_holds_task(1));
  auto git_state = app.try_state<git::GitWatchState>();
  ASSERT_TRUE(git_state);
  EXPECT_TRUE(git_state->watcher);
  auto palette_state = app.try_state<palette::PaletteState>();
  ASSERT_TRUE(palette_state);
  EXPECT_TRUE(palette_state->watcher);
  // The history readers know the palette's commands (the built-in rows at least).
  auto hooks = app.try_state<claude::ClaudeHooks>();
  ASSERT_TRUE(hooks && hooks->palette_commands);
  EXPECT_TRUE(hooks->palette_commands("", false).contains("compact"));
  std::filesystem::remove_all(root);
}

// A whole set-up in a fresh home, which goes at the end.
struct SetUpApp {
  std::filesystem::path root = fresh_home();
  boost::asio::io_context io;
  NullSink sink;
  dispatch::App app{io, sink};
  bool seeded = false;
  SetUpApp() { set_up_and_seed(app, seeded); }
  ~SetUpApp() { std::filesystem::remove_all(root); }
};

// What each family's driver, as set-up registers it, answers a commit message request.
TEST(FamilyWithoutOneshot, FourFamiliesHaveOne) {
  SetUpApp set_up;
  ASSERT_TRUE(set_up.seeded);
  dispatch::App& app = set_up.app;
  using store::CliKind;
  struct Case {
    CliKind kind;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {CliKind::kClaude, std::nullopt},
      {CliKind::kQoder, std::nullopt},
      {CliKind::kPi, "Pi 尚未支持 AI 生成提交消息"},
      {CliKind::kKimi, "Kimi Code 尚未支持 AI 生成提交消息"},
      {CliKind::kHermes, "Hermes 尚未支持 AI 生成提交消息"},
      {CliKind::kDsh, "DeepSeek Harness 尚未支持 AI 生成提交消息"},
      {CliKind::kCodex, std::nullopt},
      {CliKind::kOpencode, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    EXPECT_EQ(commit_message::family_without_oneshot(app, c.kind), c.want);
  }
}

// The permission requests held in the app state, as set-up's drivers answer them: each
// family its own list, and OpenCode's asked before the ACP agents' in registry order.
TEST(HeldPrompts, EachFamilyAnswersFromItsOwnListInRegistryOrder) {
  SetUpApp set_up;
  ASSERT_TRUE(set_up.seeded);
  dispatch::App& app = set_up.app;
  auto st = app.try_state<state::AppState>();
  ASSERT_TRUE(st);
  using nlohmann::json;
  {
    auto opencode = app.try_state<opencode::OpencodePermissions>();
    ASSERT_TRUE(opencode);
    opencode->record(7, "oc-old", "ses", json{{"requestId", "oc-old"}});
    opencode->record(7, "oc", "ses", json{{"requestId", "oc"}});
  }
  {
    auto acp_driver = app.try_state<acp::AcpDriver>();
    ASSERT_TRUE(acp_driver);
    std::lock_guard lock(acp_driver->held_prompts().mu);
    acp_driver->held_prompts().map[7] = {json{{"requestId", "acp7"}}};
    acp_driver->held_prompts().map[8] = {json{{"requestId", "acp8"}}};
  }
  auto request_id = [](const std::optional<json>& held) {
    return held ? (*held)["requestId"].get<std::string>() : std::string("-");
  };
  using store::CliKind;
  const std::pair<CliKind, const char*> own[] = {
      {CliKind::kClaude, "-"}, {CliKind::kQoder, "-"},   {CliKind::kCodex, "-"}, {CliKind::kOpencode, "oc"},
      {CliKind::kKimi, "acp7"}, {CliKind::kHermes, "acp7"}, {CliKind::kPi, "-"},    {CliKind::kDsh, "-"}};
  for (const auto& [kind, want] : own) {
    SCOPED_TRACE(static_cast<int>(kind));
    auto d = driver::find_driver(app, kind);
    ASSERT_TRUE(d);
    EXPECT_EQ(request_id(d->held_pending_interaction(*st, driver::TaskRef{7, kind})), want);
  }
  auto first_held = [&](int64_t task_id) {
    for (const auto& [family, d] : driver::each_driver(app)) {
      if (auto held = d->held_pending_interaction(*st, driver::TaskRef{task_id, family})) return request_id(held);
    }
    return std::string("-");
  };
  EXPECT_EQ(first_held(7), "oc");
  EXPECT_EQ(first_held(8), "acp8");
  EXPECT_EQ(first_held(9), "-");
}

// Whether a task waits for the user has one answer, its drivers': the board reads the
// same as a paired device's snapshot, for a live prompt and a request held outside any
// process alike.
TEST(WaitingForTheUser, TheBoardAsksTheDrivers) {
  SetUpApp set_up;
  ASSERT_TRUE(set_up.seeded);
  dispatch::App& app = set_up.app;
  auto st = app.try_state<state::AppState>();
  auto claude_driver = app.try_state<claude::ClaudeDriver>();
  auto opencode = app.try_state<opencode::OpencodePermissions>();
  auto acp_driver = app.try_state<acp::AcpDriver>();
  ASSERT_TRUE(st && claude_driver && opencode && acp_driver);
  using nlohmann::json;
  using store::CliKind;
  auto add_task = [&](CliKind kind) {
    auto c = st->db->lock();
    const int64_t ws = store::upsert_workspace(*c, "w", st->data_dir.string(), false).id;
    return store::insert_task(*c, ws, "t", store::Model::kOpus, store::Effort::kHigh, store::PermissionMode::kDefault,
                              kind, std::nullopt, std::nullopt)
        .id;
  };
  const int64_t live = add_task(CliKind::kClaude), held = add_task(CliKind::kOpencode), idle = add_task(CliKind::kCodex),
                between = add_task(CliKind::kQoder), acp_held = add_task(CliKind::kHermes);
  claude_driver->procs().with([&](auto& map) {
    auto asking = std::make_unique<claude::ClaudeProcess>();
    asking->pending_interaction = claude::PermissionRequestPending{"live-1", "Bash", json::object()};
    map[live] = std::move(asking);
    map[between] = std::make_unique<claude::ClaudeProcess>();
  });
  opencode->record(held, "held-1", "ses", json{{"kind", "permission_request"}, {"request_id", "held-1"}});
  {
    std::lock_guard lock(acp_driver->held_prompts().mu);
    acp_driver->held_prompts().map[acp_held] = {json{{"kind", "permission_request"}, {"request_id", "acp-1"}}};
  }
  struct Case {
    const char* name;
    int64_t task;
    CliKind family;
    const char* request;  // null: waits on nothing
  };
  const Case cases[] = {
      {"a live prompt", live, CliKind::kClaude, "live-1"},
      {"a request held outside the process", held, CliKind::kOpencode, "held-1"},
      {"an ACP agent's request", acp_held, CliKind::kHermes, "acp-1"},
      {"a process between prompts", between, CliKind::kQoder, nullptr},
      {"nothing asked", idle, CliKind::kCodex, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pending = driver::pending_interaction(app, c.task, c.family);
    EXPECT_EQ(pending ? (*pending)["request_id"].get<std::string>() : "-", c.request ? c.request : "-");
    // The board's pass hands the family it read with the status; the list reads it itself.
    EXPECT_EQ(board::task_waits_for_user(app, c.task), c.request != nullptr);
    EXPECT_EQ(board::task_waits_for_user(app, c.task, c.family), c.request != nullptr);
  }
  // Answered: the board sees the task busy again.
  opencode->take(held, "held-1");
  EXPECT_FALSE(board::task_waits_for_user(app, held));
  claude_driver->procs().with([&](auto& map) { map.erase(live); map.erase(between); });
}

}  // namespace
}  // namespace tw::app
