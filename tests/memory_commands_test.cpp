// The memory commands through the running program on a temporary HOME: every family's
// slots and primary files, Claude Code's and Qoder's topic files, and topic names and
// paths that would reach outside the auto-memory folder, refused with nothing touched.
#include <gtest/gtest.h>

#include "support/testkit.h"
#include "support/workspace_program.h"

namespace tw::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;

std::string project_dir_name(const std::string& cwd) {
  std::string out = cwd;
  for (char& c : out) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '-';
  }
  return out;
}

// Every path under `dir` with its bytes, to show that a refused call changed nothing.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    out[it->path().string()] = it->is_regular_file() ? testkit::read_file(it->path()) : "<dir>";
  }
  return out;
}

class MemoryCommandsTest : public WorkspaceProgramTest {
 protected:
  void SetUp() override { start(); }
  fs::path topics(const std::string& dir) const { return home() / dir / "projects" / project_dir_name(project_.string()) / "memory"; }
};

TEST_F(MemoryCommandsTest, EveryFamilysPrimaryFiles) {
  struct Case {
    const char* cli;
    fs::path user, project;
  };
  const Case cases[] = {
      {"claude", home() / ".claude" / "CLAUDE.md", project_ / "CLAUDE.md"},
      {"codex", home() / ".codex" / "AGENTS.md", project_ / "AGENTS.md"},
      {"opencode", root_.path() / "config" / "opencode" / "AGENTS.md", project_ / "AGENTS.md"},
      {"kimi", home() / ".kimi-code" / "AGENTS.md", project_ / "AGENTS.md"},
      {"qoder", home() / ".qoder" / "AGENTS.md", project_ / "AGENTS.md"},
      {"hermes", home() / ".hermes" / "AGENTS.md", project_ / "AGENTS.md"},
      {"pi", home() / ".pi" / "agent" / "AGENTS.md", project_ / "AGENTS.md"},
      {"dsh", home() / ".dsh" / "AGENTS.md", project_ / "AGENTS.md"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cli);
    EXPECT_EQ(ok("list_memory_slots", {{"workspaceId", nullptr}, {"cli", c.cli}}),
              (Json{{{"cli", c.cli}, {"scope", "user"}, {"path", c.user.string()}, {"exists", false}}}));
    EXPECT_EQ(err("create_primary_memory", {{"workspaceId", nullptr}, {"cli", c.cli}, {"scope", "project"}}),
              "invalid input: 项目级记忆需要活动工作区");
    // An unknown workspace counts as none.
    EXPECT_EQ(ok("list_memory_slots", {{"workspaceId", 999}, {"cli", c.cli}}).size(), 1u);

    Json made = ok("create_primary_memory", {{"workspaceId", nullptr}, {"cli", c.cli}, {"scope", "user"}});
    EXPECT_EQ(made["path"], c.user.string());
    EXPECT_EQ(made["kind"], "primary");
    EXPECT_EQ(made["sizeBytes"], 0);
    EXPECT_TRUE(fs::is_regular_file(c.user));
    testkit::write_file(c.user, "user memory of " + std::string(c.cli));
    EXPECT_EQ(err("create_primary_memory", {{"workspaceId", ws_id_}, {"cli", c.cli}, {"scope", "user"}}),
              "invalid input: 已存在，请直接编辑");
    EXPECT_EQ(testkit::read_file(c.user), "user memory of " + std::string(c.cli));

    Json slots = ok("list_memory_slots", {{"workspaceId", ws_id_}, {"cli", c.cli}});
    ASSERT_EQ(slots.size(), 2u);
    EXPECT_EQ(slots[0]["exists"], true);
    EXPECT_EQ(slots[1], (Json{{"cli", c.cli}, {"scope", "project"}, {"path", c.project.string()}, {"exists", c.project == project_ / "CLAUDE.md" ? false : fs::exists(c.project)}}));
    Json files = ok("list_memory_files", {{"workspaceId", ws_id_}, {"cli", c.cli}, {"query", nullptr}});
    ASSERT_GE(files.size(), 1u);
    EXPECT_EQ(files[0]["id"], c.user.string());
    EXPECT_EQ(files[0]["sizeBytes"], std::string("user memory of ").size() + std::string(c.cli).size());
    EXPECT_EQ(ok("list_memory_files", {{"workspaceId", ws_id_}, {"cli", c.cli}, {"query", "MEMORY OF " + std::string(c.cli)}}).size(), 1u);
    EXPECT_EQ(ok("list_memory_files", {{"workspaceId", ws_id_}, {"cli", c.cli}, {"query", "nothing like it"}}), Json::array());
  }
  // The project's AGENTS.md, made once for the families that share it.
  Json made = ok("create_primary_memory", {{"workspaceId", ws_id_}, {"cli", "kimi"}, {"scope", "project"}});
  EXPECT_EQ(made["scope"], "project");
  EXPECT_EQ(err("create_primary_memory", {{"workspaceId", ws_id_}, {"cli", "codex"}, {"scope", "project"}}), "invalid input: 已存在，请直接编辑");
  EXPECT_EQ(ok("list_memory_files", {{"workspaceId", ws_id_}, {"cli", "pi"}})[1]["path"], (project_ / "AGENTS.md").string());
  EXPECT_NE(err("list_memory_slots", {{"workspaceId", nullptr}, {"cli", "gemini"}}).find("invalid args `cli` for command `list_memory_slots`"),
            std::string::npos);
}

TEST_F(MemoryCommandsTest, TopicsOfClaudeAndQoder) {
  // Without `cli` the topic goes to Claude Code's folder; any family but Qoder too.
  Json a = ok("create_memory_topic", {{"workspaceId", ws_id_}, {"name", "  Build Notes.MD "}});
  EXPECT_EQ(a["path"], (topics(".claude") / "Build Notes.md").string());
  EXPECT_EQ(a["cli"], "claude");
  EXPECT_EQ(a["kind"], "autoMemory");
  Json k = ok("create_memory_topic", {{"workspaceId", ws_id_}, {"name", "kimi"}, {"cli", "kimi"}});
  EXPECT_EQ(k["path"], (topics(".claude") / "kimi.md").string());
  EXPECT_EQ(k["cli"], "kimi");
  Json q = ok("create_memory_topic", {{"workspaceId", ws_id_}, {"name", "MEMORY"}, {"cli", "qoder"}});
  EXPECT_EQ(q["path"], (topics(".qoder") / "MEMORY.md").string());
  testkit::write_file(topics(".claude") / "Build Notes.md", "run ninja with -j2");
  EXPECT_EQ(err("create_memory_topic", {{"workspaceId", ws_id_}, {"name", "Build Notes.md"}}), "invalid input: 同名记忆已存在");
  EXPECT_EQ(testkit::read_file(topics(".claude") / "Build Notes.md"), "run ninja with -j2");
  EXPECT_EQ(err("create_memory_topic", {{"workspaceId", 999}, {"name", "x"}}), "invalid input: 工作区不存在");

  Json listed = ok("list_memory_files", {{"workspaceId", ws_id_}, {"cli", "claude"}, {"query", " NINJA "}});
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["label"], "Build Notes.md");
  EXPECT_EQ(ok("list_memory_files", {{"workspaceId", ws_id_}, {"cli", "claude"}, {"query", "   "}}).size(), 2u);
  EXPECT_EQ(ok("list_memory_files", {{"workspaceId", ws_id_}, {"cli", "qoder"}})[0]["label"], "MEMORY.md");
  // Kimi Code keeps no topics of its own, even when one was filed under Claude Code's.
  EXPECT_EQ(ok("list_memory_files", {{"workspaceId", ws_id_}, {"cli", "kimi"}}), Json::array());

  ok("delete_memory_topic", {{"workspaceId", ws_id_}, {"absPath", q["path"]}, {"cli", "qoder"}});
  EXPECT_FALSE(fs::exists(topics(".qoder") / "MEMORY.md"));
  EXPECT_TRUE(fs::exists(root_.path() / "data" / "Trash" / "files" / "MEMORY.md"));
  EXPECT_EQ(ok("list_memory_files", {{"workspaceId", ws_id_}, {"cli", "qoder"}}), Json::array());
}

TEST_F(MemoryCommandsTest, HostileNamesAndPathsTouchNothing) {
  ok("create_memory_topic", {{"workspaceId", ws_id_}, {"name", "keep"}});
  testkit::write_file(project_ / "CLAUDE.md", "project rules");
  testkit::write_file(root_.path() / "secret.md", "secret");
  testkit::write_file(home() / ".claude" / "settings.json", "{}");
  fs::create_directories(topics(".claude") / "folder.md");
  fs::create_symlink(root_.path() / "secret.md", topics(".claude") / "link.md");
  fs::create_symlink(root_.path() / "nowhere.md", topics(".claude") / "dangling.md");
  const auto before = snapshot(root_.path() / "home");
  const auto project_before = snapshot(project_);

  struct Name {
    std::string name, error;
  };
  const Name names[] = {
      {"../../../../secret", "invalid input: 文件名包含非法字符"},
      {"a/b", "invalid input: 文件名包含非法字符"},
      {"..", "invalid input: 文件名包含非法字符"},
      {"C:\\x", "invalid input: 文件名包含非法字符"},
      {"<x>", "invalid input: 文件名包含非法字符"},
      {".md", "invalid input: 文件名不能为空"},
      {"  ", "invalid input: 文件名不能为空"},
      {std::string(101, 'n'), "invalid input: 文件名过长"},
      {"keep", "invalid input: 同名记忆已存在"},
      {"link", "invalid input: 同名记忆已存在"},
      {"dangling", "io error: write " + (topics(".claude") / "dangling.md").string() + ": File exists"},
      {"folder", "io error: write " + (topics(".claude") / "folder.md").string() + ": File exists"},
  };
  for (const auto& n : names) {
    SCOPED_TRACE(n.name);
    EXPECT_EQ(err("create_memory_topic", {{"workspaceId", ws_id_}, {"name", n.name}}), n.error);
  }
  const std::string dir = topics(".claude").string();
  struct Path {
    std::string path, error;
  };
  const Path paths[] = {
      {(project_ / "CLAUDE.md").string(), "invalid input: 目标不在 auto-memory 目录下，拒绝删除"},
      {dir + "/../../../../../secret.md", "invalid input: 目标不在 auto-memory 目录下，拒绝删除"},
      {dir + "/link.md", "invalid input: 目标不在 auto-memory 目录下，拒绝删除"},
      {(home() / ".claude" / "settings.json").string(), "invalid input: 目标不在 auto-memory 目录下，拒绝删除"},
      {dir + "/folder.md", "invalid input: 目标不是文件，拒绝删除"},
      {dir + "/none.md", "invalid input: 文件不存在: No such file or directory"},
  };
  for (const auto& p : paths) {
    SCOPED_TRACE(p.path);
    EXPECT_EQ(err("delete_memory_topic", {{"workspaceId", ws_id_}, {"absPath", p.path}}), p.error);
  }
  // Qoder's folder does not exist yet: nothing there to delete from.
  EXPECT_EQ(err("delete_memory_topic", {{"workspaceId", ws_id_}, {"absPath", dir + "/keep.md"}, {"cli", "qoder"}}),
            "invalid input: auto-memory 目录不存在: No such file or directory");
  EXPECT_EQ(err("delete_memory_topic", {{"workspaceId", 999}, {"absPath", dir + "/keep.md"}}), "invalid input: 工作区不存在");

  EXPECT_EQ(snapshot(root_.path() / "home"), before);
  EXPECT_EQ(snapshot(project_), project_before);
  EXPECT_EQ(testkit::read_file(root_.path() / "secret.md"), "secret");
  EXPECT_FALSE(fs::exists(root_.path() / "nowhere.md"));
  EXPECT_FALSE(fs::exists(root_.path() / "data" / "Trash"));
}

}  // namespace
}  // namespace tw::testing
