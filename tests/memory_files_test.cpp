// Memory slots and files on a real temporary tree: each family's primary file per scope,
// topic file names, the listing with its search, creation that never replaces a file, and
// deletion that removes only a file inside the auto-memory folder.
#include <gtest/gtest.h>

#include "agent_config/memory/files.h"
#include "agent_config/memory/places.h"
#include "base/core/core.h"
#include "drivers/claude/memory_family.h"
#include "drivers/codex/memory_family.h"
#include "drivers/opencode/memory_family.h"
#include "support/testkit.h"

namespace tw::memory {
namespace {

namespace fs = std::filesystem;
using store::CliKind;

std::string dashes(std::string_view cwd) {
  std::string out(cwd);
  for (char& c : out) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '-';
  }
  return out;
}

struct Tree {
  testkit::TempDir dir{"tw-memory"};
  fs::path home = dir / "home";
  fs::path root = dir / "work";
  testkit::ScopedEnv home_env{"HOME", home.string()};
  testkit::ScopedEnv data_env{"XDG_DATA_HOME", (dir / "data").string()};
  struct Homes {
    fs::path claude, codex, opencode, kimi, qoder, hermes;
  } h{home / ".claude", home / ".codex", home / ".config" / "opencode", home / ".kimi-code", home / ".qoder",
      home / ".hermes"};
  MemoryHomes homes{{CliKind::kClaude, h.claude}, {CliKind::kCodex, h.codex}, {CliKind::kOpencode, h.opencode},
                    {CliKind::kKimi, h.kimi},     {CliKind::kQoder, h.qoder}, {CliKind::kHermes, h.hermes}};
  MemoryServices services{{{CliKind::kCodex, [this] { return h.codex; }},
                           {CliKind::kKimi, [this] { return h.kimi; }},
                           {CliKind::kHermes, [this] { return h.hermes; }}},
                          &dashes,
                          CliKind::kClaude};
  fs::path topics = home / ".claude" / "projects" / dashes(root.string()) / "memory";
  Tree() { fs::create_directories(root); }
};

std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const AppError& e) {
    return e.what();
  }
  return "no error";
}

TEST(MemoryPlaces, TopicFileNames) {
  struct Case {
    std::string name, file;
  };
  const Case cases[] = {
      {"notes", "notes.md"},
      {"  notes.MD  ", "notes.md"},
      {"a.Md", "a.md"},
      {"x .md", "x.md"},
      {"笔记", "笔记.md"},
      {"a.md.md", "a.md.md"},
      {std::string(100, 'a'), std::string(100, 'a') + ".md"},
      {std::string(100, 'a') + " ", std::string(100, 'a') + ".md"},
      {".md", "invalid input: 文件名不能为空"},
      {"  .MD ", "invalid input: 文件名不能为空"},
      {"   ", "invalid input: 文件名不能为空"},
      {std::string(101, 'a'), "invalid input: 文件名过长"},
      {"a/b", "invalid input: 文件名包含非法字符"},
      {"..", "invalid input: 文件名包含非法字符"},
      {"a..b", "invalid input: 文件名包含非法字符"},
      {"a\\b", "invalid input: 文件名包含非法字符"},
      {"a:b", "invalid input: 文件名包含非法字符"},
      {"a|b", "invalid input: 文件名包含非法字符"},
      {"what?", "invalid input: 文件名包含非法字符"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got;
    try {
      got = memory_topic_file_name(c.name);
    } catch (const AppError& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.file);
  }
  // 100 characters of three bytes each are still 100 characters.
  std::string wide;
  for (int i = 0; i < 100; ++i) wide += "记";
  EXPECT_EQ(memory_topic_file_name(wide), wide + ".md");
}

TEST(MemoryPlaces, SlotsPerFamily) {
  Tree t;
  const fs::path pi_home = t.home / ".pi" / "agent";
  struct Case {
    const char* name;
    CliKind cli;
    MemoryFamily family;
    fs::path user, project;
  };
  const Case cases[] = {
      {"claude", CliKind::kClaude, claude::memory_family(), t.h.claude / "CLAUDE.md", t.root / "CLAUDE.md"},
      {"codex", CliKind::kCodex, codex::memory_family(), t.h.codex / "AGENTS.md", t.root / "AGENTS.md"},
      {"opencode", CliKind::kOpencode, agents_md_memory_family([](const MemoryHomes& h) { return h.at(CliKind::kOpencode); }),
       t.h.opencode / "AGENTS.md", t.root / "AGENTS.md"},
      {"kimi", CliKind::kKimi, agents_md_memory_family([](const MemoryHomes& h) { return h.at(CliKind::kKimi); }), t.h.kimi / "AGENTS.md",
       t.root / "AGENTS.md"},
      {"qoder", CliKind::kQoder, claude::qoder_memory_family(),
       t.home / ".qoder" / "AGENTS.md", t.root / "AGENTS.md"},
      {"hermes", CliKind::kHermes, agents_md_memory_family([](const MemoryHomes& h) { return h.at(CliKind::kHermes); }),
       t.h.hermes / "AGENTS.md", t.root / "AGENTS.md"},
      {"pi", CliKind::kPi, agents_md_memory_family([&](const MemoryHomes&) { return pi_home; }), pi_home / "AGENTS.md",
       t.root / "AGENTS.md"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryRequest r{c.cli, &c.family, t.root};
    auto slots = list_memory_locations(r, t.homes);
    ASSERT_EQ(slots.size(), 2u);
    EXPECT_EQ(location_to_json(slots[0]).dump(),
              nlohmann::ordered_json({{"cli", store::to_wire(c.cli)}, {"scope", "user"}, {"path", c.user.string()}, {"exists", false}}).dump());
    EXPECT_EQ(slots[1].path, c.project.string());
    EXPECT_EQ(slots[1].scope, MemoryScope::kProject);
    // Without a workspace only the user slot, and no project file can be made.
    r.root.reset();
    EXPECT_EQ(list_memory_locations(r, t.homes).size(), 1u);
    EXPECT_EQ(error_of([&] { create_primary_memory_file(r, MemoryScope::kProject, t.homes); }),
              "invalid input: 项目级记忆需要活动工作区");
  }

  // Claude Code's project slot: the root's file first, then the one in .claude.
  MemoryFamily claude = claude::memory_family();
  MemoryRequest r{CliKind::kClaude, &claude, t.root};
  testkit::write_file(t.root / ".claude" / "CLAUDE.md", "inner");
  EXPECT_EQ(list_memory_locations(r, t.homes)[1].path, (t.root / ".claude" / "CLAUDE.md").string());
  EXPECT_TRUE(list_memory_locations(r, t.homes)[1].exists);
  testkit::write_file(t.root / "CLAUDE.md", "outer");
  EXPECT_EQ(list_memory_locations(r, t.homes)[1].path, (t.root / "CLAUDE.md").string());
  // A folder of that name is no file.
  fs::create_directories(t.h.claude / "CLAUDE.md");
  EXPECT_FALSE(list_memory_locations(r, t.homes)[0].exists);

  // Codex: the override file wins in both places, also for the creation refusal.
  MemoryFamily codex = codex::memory_family();
  MemoryRequest cr{CliKind::kCodex, &codex, t.root};
  testkit::write_file(t.h.codex / "AGENTS.override.md", "o");
  testkit::write_file(t.root / "AGENTS.md", "plain");
  testkit::write_file(t.root / "AGENTS.override.md", "over");
  auto slots = list_memory_locations(cr, t.homes);
  EXPECT_EQ(slots[0].path, (t.h.codex / "AGENTS.override.md").string());
  EXPECT_EQ(slots[1].path, (t.root / "AGENTS.override.md").string());
  EXPECT_EQ(error_of([&] { create_primary_memory_file(cr, MemoryScope::kUser, t.homes); }), "invalid input: 已存在，请直接编辑");
  auto files = collect_memory_files(cr, t.homes, t.services, std::nullopt);
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[1].label, "AGENTS.override.md");
}

TEST(MemoryPlaces, OpencodeAndQoderHomes) {
  Tree t;
  {
    testkit::ScopedEnv xdg("XDG_CONFIG_HOME", "  ");
    EXPECT_EQ(opencode::user_config_dir(), t.home / ".config" / "opencode");
  }
  {
    testkit::ScopedEnv xdg("XDG_CONFIG_HOME", (t.dir / "cfg").string());
    EXPECT_EQ(opencode::user_config_dir(), t.dir / "cfg" / "opencode");
  }
  EXPECT_EQ(claude::qoder_memory_home(), t.home / ".qoder");
}

TEST(MemoryFiles, ListingAndQuery) {
  Tree t;
  MemoryFamily claude = claude::memory_family();
  MemoryRequest r{CliKind::kClaude, &claude, t.root};
  testkit::write_file(t.h.claude / "CLAUDE.md", "Global rules");
  testkit::write_file(t.root / "CLAUDE.md", "Project rules");
  testkit::write_file(t.topics / "b.md", "Second topic mentions Ünïcode");
  testkit::write_file(t.topics / "a.md", "first");
  testkit::write_file(t.topics / "MEMORY.md", "index of topics");
  testkit::write_file(t.topics / "upper.MD", "first");
  testkit::write_file(t.topics / "notes.txt", "first");
  testkit::write_file(t.topics / "bad.md", std::string("first \xff\xfe"));
  fs::create_directories(t.topics / "c.md");

  auto labels = [&](const std::optional<std::string>& q) {
    std::vector<std::string> out;
    for (const auto& e : collect_memory_files(r, t.homes, t.services, q)) out.push_back(e.label);
    return out;
  };
  EXPECT_EQ(labels(std::nullopt), (std::vector<std::string>{"CLAUDE.md", "CLAUDE.md", "MEMORY.md", "a.md", "b.md", "bad.md"}));
  EXPECT_EQ(labels("   "), labels(std::nullopt));
  // The name first, then the text; case does not count, Unicode included; a file that is
  // not UTF-8 text matches only by name.
  EXPECT_EQ(labels(" FIRST "), (std::vector<std::string>{"a.md"}));
  EXPECT_EQ(labels("ÜNÏCODE"), (std::vector<std::string>{"b.md"}));
  EXPECT_EQ(labels("memory"), (std::vector<std::string>{"MEMORY.md"}));
  EXPECT_EQ(labels("bad"), (std::vector<std::string>{"bad.md"}));
  EXPECT_EQ(labels("rules"), (std::vector<std::string>{"CLAUDE.md", "CLAUDE.md"}));

  auto all = collect_memory_files(r, t.homes, t.services, std::nullopt);
  auto j = memory_entry_to_json(all[3]);
  EXPECT_EQ(j.dump(), nlohmann::ordered_json({{"id", (t.topics / "a.md").string()},
                                              {"cli", "claude"},
                                              {"scope", "project"},
                                              {"kind", "autoMemory"},
                                              {"label", "a.md"},
                                              {"path", (t.topics / "a.md").string()},
                                              {"sizeBytes", 5},
                                              {"modifiedAt", all[3].modified_at}})
                          .dump());
  EXPECT_GT(all[3].modified_at, 1700000000u);
  EXPECT_EQ(all[0].scope, MemoryScope::kUser);
  EXPECT_FALSE(all[0].topic);

  // Without a workspace: only the user file. Codex keeps no topics.
  r.root.reset();
  EXPECT_EQ(labels(std::nullopt), (std::vector<std::string>{"CLAUDE.md"}));
  MemoryFamily codex = codex::memory_family();
  EXPECT_TRUE(collect_memory_files({CliKind::kCodex, &codex, t.root}, t.homes, t.services, std::nullopt).empty());
}

TEST(MemoryFiles, ManyTopicsKeepTheirOrder) {
  Tree t;
  MemoryFamily claude = claude::memory_family();
  std::vector<std::string> expected;
  for (int i = 0; i < 150; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "t%03d.md", i);
    testkit::write_file(t.topics / name, i % 7 == 0 ? "Needle in here" : "hay");
    if (i % 7 == 0) expected.push_back(name);
  }
  std::vector<std::string> got;
  for (const auto& e : collect_memory_files({CliKind::kClaude, &claude, t.root}, t.homes, t.services, "NEEDLE")) got.push_back(e.label);
  EXPECT_EQ(got, expected);
}

TEST(MemoryFiles, CreationNeverReplaces) {
  Tree t;
  MemoryFamily claude = claude::memory_family();
  MemoryRequest r{CliKind::kClaude, &claude, t.root};
  auto made = create_primary_memory_file(r, MemoryScope::kProject, t.homes);
  EXPECT_EQ(made.path, (t.root / "CLAUDE.md").string());
  EXPECT_EQ(made.size_bytes, 0u);
  auto user = create_primary_memory_file(r, MemoryScope::kUser, t.homes);
  EXPECT_TRUE(fs::is_regular_file(t.h.claude / "CLAUDE.md"));
  EXPECT_EQ(user.scope, MemoryScope::kUser);
  testkit::write_file(t.root / "CLAUDE.md", "kept");
  EXPECT_EQ(error_of([&] { create_primary_memory_file(r, MemoryScope::kProject, t.homes); }), "invalid input: 已存在，请直接编辑");
  EXPECT_EQ(testkit::read_file(t.root / "CLAUDE.md"), "kept");

  auto topic = create_memory_topic_file(CliKind::kKimi, t.h.claude, t.root, " Notes.MD ", t.services);
  EXPECT_EQ(topic.path, (t.topics / "Notes.md").string());
  EXPECT_EQ(topic.cli, CliKind::kKimi);
  EXPECT_TRUE(topic.topic);
  testkit::write_file(t.topics / "Notes.md", "kept");
  EXPECT_EQ(error_of([&] { create_memory_topic_file(CliKind::kClaude, t.h.claude, t.root, "Notes", t.services); }),
            "invalid input: 同名记忆已存在");
  EXPECT_EQ(testkit::read_file(t.topics / "Notes.md"), "kept");
  // A link standing where the file would go is not replaced either.
  fs::create_symlink(t.dir / "nowhere", t.topics / "dangling.md");
  EXPECT_NE(error_of([&] { create_memory_topic_file(CliKind::kClaude, t.h.claude, t.root, "dangling", t.services); })
                .find("io error: write "),
            std::string::npos);
  EXPECT_FALSE(fs::exists(t.dir / "nowhere"));
}

TEST(MemoryFiles, DeletionStaysInsideTheFolder) {
  Tree t;
  testkit::write_file(t.topics / "gone.md", "bye");
  testkit::write_file(t.topics / "keep.md", "keep");
  testkit::write_file(t.root / "CLAUDE.md", "project");
  testkit::write_file(t.dir / "outside.md", "outside");
  fs::create_directories(t.topics / "sub");
  fs::create_symlink(t.dir / "outside.md", t.topics / "link.md");
  const std::string topics = t.topics.string();
  struct Case {
    std::string path, error;
  };
  const Case cases[] = {
      {(t.root / "CLAUDE.md").string(), "invalid input: 目标不在 auto-memory 目录下，拒绝删除"},
      {topics + "/../../../../../outside.md", "invalid input: 目标不在 auto-memory 目录下，拒绝删除"},
      {topics + "/link.md", "invalid input: 目标不在 auto-memory 目录下，拒绝删除"},
      {topics + "/sub", "invalid input: 目标不是文件，拒绝删除"},
      {topics, "invalid input: 目标不是文件，拒绝删除"},
      {topics + "2/x.md", "invalid input: 文件不存在: No such file or directory"},
      {topics + "/missing.md", "invalid input: 文件不存在: No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(error_of([&] { delete_memory_topic_file(t.h.claude, t.root, c.path, t.services); }), c.error);
  }
  EXPECT_EQ(testkit::read_file(t.root / "CLAUDE.md"), "project");
  EXPECT_EQ(testkit::read_file(t.dir / "outside.md"), "outside");
  EXPECT_TRUE(fs::is_symlink(t.topics / "link.md"));

  delete_memory_topic_file(t.h.claude, t.root, topics + "/sub/../gone.md", t.services);
  EXPECT_FALSE(fs::exists(t.topics / "gone.md"));
  EXPECT_EQ(testkit::read_file(t.dir / "data" / "Trash" / "files" / "gone.md"), "bye");
  EXPECT_TRUE(fs::exists(t.topics / "keep.md"));

  // Another workspace has no auto-memory folder yet.
  EXPECT_EQ(error_of([&] { delete_memory_topic_file(t.h.claude, t.dir / "other", topics + "/keep.md", t.services); }),
            "invalid input: auto-memory 目录不存在: No such file or directory");
}

// claude runs in a linked workspace with the link resolved and keeps its topics under the
// real folder's name; topics made under the link's name are listed and moved there by the
// next topic edit, and a name both folders hold is never overwritten.
TEST(MemoryFiles, LinkedWorkspaceTopicsGoWhereClaudeReads) {
  Tree t;
  const fs::path link = t.dir / "linked";
  fs::create_symlink(t.root, link);
  const fs::path old_topics = t.h.claude / "projects" / dashes(link.string()) / "memory";
  testkit::write_file(old_topics / "early.md", "made under the link");
  testkit::write_file(old_topics / "both.md", "link copy");
  testkit::write_file(t.topics / "both.md", "real copy");
  EXPECT_EQ(auto_memory_dir(t.h.claude, link, t.services), t.topics);

  MemoryFamily claude = claude::memory_family();
  std::vector<std::string> labels;
  for (const auto& e : collect_memory_files({CliKind::kClaude, &claude, link}, t.homes, t.services, std::nullopt)) {
    if (e.topic) labels.push_back(e.label + "@" + fs::path(e.path).parent_path().string());
  }
  EXPECT_EQ(labels, (std::vector<std::string>{"both.md@" + t.topics.string(), "early.md@" + old_topics.string()}));

  create_memory_topic_file(CliKind::kClaude, t.h.claude, link, "later", t.services);
  EXPECT_EQ(testkit::read_file(t.topics / "early.md"), "made under the link");
  EXPECT_EQ(testkit::read_file(t.topics / "both.md"), "real copy");
  EXPECT_EQ(testkit::read_file(old_topics / "both.md"), "link copy") << "kept, not lost";
  EXPECT_TRUE(fs::exists(t.topics / "later.md"));
  EXPECT_FALSE(fs::exists(old_topics / "early.md"));
}

}  // namespace
}  // namespace tw::memory
