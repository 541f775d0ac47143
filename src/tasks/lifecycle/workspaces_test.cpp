#include "tasks/lifecycle/test_util.h"

namespace tw::task_cmds::testing {
namespace {

using WorkspacesTest = CommandTest;

TEST_F(WorkspacesTest, OpenTwiceKeepsFirstRowAndIgnoresLaterGitRepo) {
  fs::path dir = root_ / "proj";
  fs::create_directories(dir);
  Json first = ok("open_workspace", {{"path", dir.string()}});
  EXPECT_EQ(first["name"], "proj");
  EXPECT_EQ(first["path"], dir.string());
  EXPECT_EQ(first["git_detected"], false);
  EXPECT_EQ(first.size(), 4u);  // id, name, path, git_detected only

  fs::create_directories(dir / ".git");
  Json second = ok("open_workspace", {{"path", dir.string()}});
  EXPECT_EQ(second, first);  // same id, name, flag: the row is not re-inspected

  Json list = ok("list_workspaces", Json::object());
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0], first);
}

TEST_F(WorkspacesTest, InspectionNamesAndFlags) {
  fs::create_directories(root_ / "a" / "b");
  fs::create_directories(root_ / "wt");
  write_file(root_ / "wt" / ".git", "gitdir: /elsewhere\n");  // a worktree's .git file counts
  fs::create_directories(root_ / "\xff\xfe");
  struct Case {
    std::string name;
    std::string path;
    std::string want_name;
    bool want_git;
  };
  const Case cases[] = {
      {"plain", (root_ / "a").string(), "a", false},
      {"trailing separator", (root_ / "a").string() + "/", "a", false},
      {"trailing dot", (root_ / "a").string() + "/.", "a", false},
      {"parent reference", (root_ / "a" / "b").string() + "/..", "workspace", false},
      {"root", "/", "workspace", false},
      {"worktree file", (root_ / "wt").string(), "wt", true},
      {"not unicode", (root_ / "\xff\xfe").string(), "workspace", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InspectedDir d = inspect_workspace_dir(c.path);
    EXPECT_EQ(d.path, c.path);  // absolute already: kept exactly as given
    EXPECT_EQ(d.name, c.want_name);
    EXPECT_EQ(d.git_detected, c.want_git);
  }
}

TEST_F(WorkspacesTest, RelativePathIsStoredAbsolute) {
  fs::create_directories(root_ / "rel");
  char old[4096];
  ASSERT_NE(::getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(::chdir(root_.c_str()), 0);
  InspectedDir d = inspect_workspace_dir("rel");
  ASSERT_EQ(::chdir(old), 0);
  EXPECT_EQ(d.path, (root_ / "rel").string());
  EXPECT_EQ(d.name, "rel");
}

TEST_F(WorkspacesTest, SeparatorAndCaseMakeDifferentWorkspaces) {
  fs::create_directories(root_ / "Proj");
  Json a = ok("open_workspace", {{"path", (root_ / "Proj").string()}});
  Json b = ok("open_workspace", {{"path", (root_ / "Proj").string() + "/"}});
  EXPECT_NE(a["id"], b["id"]);
  EXPECT_EQ(b["name"], "Proj");
  // A differently cased path is another row when the folder exists under that name too.
  fs::create_directories(root_ / "proj");
  Json c = ok("open_workspace", {{"path", (root_ / "proj").string()}});
  EXPECT_NE(c["id"], a["id"]);
}

TEST_F(WorkspacesTest, OpenRefusals) {
  write_file(root_ / "file.txt", "x");
  struct Case {
    std::string name;
    std::string path;
    std::string want;
  };
  const Case cases[] = {
      {"a file", (root_ / "file.txt").string(),
       "invalid input: not a directory: " + (root_ / "file.txt").string()},
      {"missing", (root_ / "nope").string(), "not found: path " + (root_ / "nope").string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(err("open_workspace", {{"path", c.path}}), c.want);
  }
  EXPECT_EQ(ok("list_workspaces", Json::object()), Json::array());
  EXPECT_NE(err("open_workspace", Json::object()).find("missing required key path"),
            std::string::npos);
}

TEST_F(WorkspacesTest, ReorderThenNewWorkspaceGoesFirst) {
  std::vector<int64_t> ids;
  for (auto n : {"w1", "w2", "w3"}) {
    fs::create_directories(root_ / n);
    ids.push_back(ok("open_workspace", {{"path", (root_ / n).string()}})["id"].get<int64_t>());
  }
  // Newest first by default.
  auto names = [&] {
    std::vector<std::string> out;
    for (auto& w : ok("list_workspaces", Json::object())) out.push_back(w["name"]);
    return out;
  };
  EXPECT_EQ(names(), (std::vector<std::string>{"w3", "w2", "w1"}));

  EXPECT_EQ(ok("reorder_workspaces", {{"orderedIds", {ids[0], ids[2], 999}}}), Json(nullptr));
  // w2 keeps its old value (-1), w1 gets 0 and w3 gets 1.
  EXPECT_EQ(names(), (std::vector<std::string>{"w2", "w1", "w3"}));

  fs::create_directories(root_ / "w4");
  ok("open_workspace", {{"path", (root_ / "w4").string()}});
  EXPECT_EQ(names().front(), "w4");

  EXPECT_EQ(ok("reorder_workspaces", {{"orderedIds", Json::array()}}), Json(nullptr));
  std::string bad = err("reorder_workspaces", {{"orderedIds", {1, "2"}}});
  EXPECT_EQ(bad,
            "invalid args `orderedIds` for command `reorder_workspaces`: invalid type: "
            "string \"2\", expected i64");
}

TEST_F(WorkspacesTest, CreateAndListTasks) {
  auto ws = add_workspace(root_ / "p");
  Json t = ok("create_task", {{"workspaceId", ws.id},
                              {"title", ""},
                              {"model", "sonnet"},
                              {"effort", "low"},
                              {"permissionMode", "plan"},
                              {"cliKind", "codex"},
                              {"providerId", nullptr}});
  EXPECT_EQ(t["title"], "");
  EXPECT_EQ(t["status"], "idle");
  EXPECT_EQ(t["model"], "sonnet");
  EXPECT_EQ(t["effort"], "low");
  EXPECT_EQ(t["permission_mode"], "plan");
  EXPECT_EQ(t["cli_kind"], "codex");
  EXPECT_EQ(t["unread"], false);
  EXPECT_TRUE(t["provider_id"].is_null());
  EXPECT_FALSE(t.contains("updated_at"));

  Json list = ok("list_tasks", {{"workspaceId", ws.id}});
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["id"], t["id"]);

  // Group-chat members are not sidebar tasks.
  auto member = add_task(ws.id, store::CliKind::kClaude);
  {
    auto conn = state_->db->lock();
    store::set_task_group_member(*conn, member.id, 1, "m");
  }
  EXPECT_EQ(ok("list_tasks", {{"workspaceId", ws.id}}).size(), 1u);
  EXPECT_EQ(ok("list_tasks", {{"workspaceId", ws.id + 100}}), Json::array());
}

TEST_F(WorkspacesTest, CreateTaskRefusals) {
  auto ws = add_workspace(root_ / "p");
  Json base = {{"workspaceId", ws.id}, {"title", "x"},           {"model", "opus"},
               {"effort", "max"},      {"permissionMode", "auto"}, {"cliKind", "claude"}};
  Json bad_enum = base;
  bad_enum["model"] = "gpt";
  EXPECT_EQ(err("create_task", bad_enum),
            "invalid args `model` for command `create_task`: unknown variant `gpt`, expected one "
            "of `fable`, `opus`, `sonnet`, `haiku`");
  Json bad_type = base;
  bad_type["cliKind"] = 3;
  EXPECT_NE(err("create_task", bad_type).find("invalid type: integer `3`"), std::string::npos);
  Json no_ws = base;
  no_ws["workspaceId"] = ws.id + 50;
  EXPECT_EQ(err("create_task", no_ws).rfind("io error: ", 0), 0u);
  EXPECT_EQ(ok("list_tasks", {{"workspaceId", ws.id + 50}}), Json::array());
}

TEST_F(WorkspacesTest, HermesModelOnlyWithBothProviderValues) {
  auto ws = add_workspace(root_ / "p");
  Json base = {{"workspaceId", ws.id}, {"title", "h"},           {"model", "opus"},
               {"effort", "max"},      {"permissionMode", "auto"}, {"cliKind", "hermes"}};
  Json both = base;
  both["providerId"] = "P";
  both["providerModel"] = "M";
  Json t = ok("create_task", both);
  EXPECT_EQ(t["hermes_model"], "P/M");
  EXPECT_EQ(t["hermes_provider_id"], "P");
  EXPECT_EQ(t["hermes_provider_model"], "M");
  EXPECT_EQ(t["provider_id"], "P");
  EXPECT_EQ(t["provider_model"], "M");

  Json one = base;
  one["providerId"] = "P";
  Json t2 = ok("create_task", one);
  EXPECT_TRUE(t2["hermes_model"].is_null());
  EXPECT_TRUE(t2["hermes_provider_id"].is_null());
  EXPECT_EQ(t2["provider_id"], "P");

  Json other = both;
  other["cliKind"] = "claude";
  EXPECT_TRUE(ok("create_task", other)["hermes_model"].is_null());
}

TEST(RequireWorkspace, NothingIsNotFound) {
  try {
    require_workspace(std::nullopt);
    FAIL();
  } catch (const AppError& e) {
    EXPECT_STREQ(e.what(), "not found: workspace");
  }
  store::Workspace w{3, "n", "/p", true};
  EXPECT_EQ(require_workspace(w), w);
}

}  // namespace
}  // namespace tw::task_cmds::testing
