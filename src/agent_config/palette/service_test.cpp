// The palette service: the Skill() deny filter, per-family sources, the names cache and
// the Pi lookup with its cache (Pi itself replaced by counting slots).
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <map>

#include "agent_config/palette/palette.h"
#include "base/core/core.h"
#include "support/testkit.h"

namespace tw::palette {
namespace {

namespace asio = boost::asio;
using testkit::TempDir;
using testkit::write_file;

std::vector<std::string> names(const std::vector<PaletteEntry>& v) {
  std::vector<std::string> out;
  for (const auto& e : v) out.push_back(e.name);
  return out;
}

PaletteEntry entry(const char* name, PaletteSource source, const std::string& origin) {
  PaletteEntry e;
  e.name = name;
  e.id = std::string(palette_source_name(source)) + ":" + name;
  e.source = source;
  e.origin_path = origin;
  return e;
}

TEST(ReadDeniedEntries, OnlyExactSkillDenialsOfTheSettingsThatApply) {
  const fs::path root = "/work/proj";
  const std::string in_project = "/work/proj/.claude/skills/review/SKILL.md";
  const std::string in_home = "/home/u/.claude/skills/review/SKILL.md";
  auto deny = [](std::vector<std::string> items) { return Json{{"permissions", {{"deny", items}}}}; };
  struct Case {
    const char* name;
    PaletteEntry e;
    std::optional<fs::path> root;
    Json project, user;
    bool kept;
  };
  const Case cases[] = {
      {"user deny hides a home skill", entry("review", PaletteSource::kSkill, in_home), root, Json::object(),
       deny({"Skill(review)"}), false},
      {"user deny keeps a command", entry("review", PaletteSource::kUser, in_home), root, Json::object(),
       deny({"Skill(review)"}), true},
      {"user deny keeps a builtin", entry("review", PaletteSource::kBuiltin, "(builtin)"), root, Json::object(),
       deny({"Skill(review)"}), true},
      {"project deny hides a project skill", entry("review", PaletteSource::kSkill, in_project), root,
       deny({"Skill(review)"}), Json::object(), false},
      {"project deny does not reach a home skill", entry("review", PaletteSource::kSkill, in_home), root,
       deny({"Skill(review)"}), Json::object(), true},
      {"user deny does not reach a project skill", entry("review", PaletteSource::kSkill, in_project), root,
       Json::object(), deny({"Skill(review)"}), true},
      {"without a root the user's settings apply", entry("review", PaletteSource::kSkill, in_project), std::nullopt,
       deny({}), deny({"Skill(review)"}), false},
      {"letter case differs", entry("review", PaletteSource::kSkill, in_home), root, Json(), deny({"Skill(Review)"}),
       true},
      {"wildcard is not a pattern", entry("review", PaletteSource::kSkill, in_home), root, Json(), deny({"Skill(*)"}),
       true},
      {"plugin prefix is part of the name", entry("tk:lint", PaletteSource::kSkill, in_home), root, Json(),
       deny({"Skill(tk:lint)"}), false},
      {"deny not an array", entry("review", PaletteSource::kSkill, in_home), root, Json(),
       Json{{"permissions", {{"deny", "Skill(review)"}}}}, true},
      {"unreadable settings (null)", entry("review", PaletteSource::kSkill, in_home), root, Json(), Json(), true},
      {"sibling folder with the root as prefix", entry("review", PaletteSource::kSkill, "/work/proj2/SKILL.md"),
       root, deny({"Skill(review)"}), Json::object(), true},
      {"root with a trailing slash", entry("review", PaletteSource::kSkill, in_project), fs::path("/work/proj/"),
       deny({"Skill(review)"}), Json::object(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = read_denied_entries({entry("other", PaletteSource::kSkill, in_home), c.e}, c.root, c.project, c.user);
    EXPECT_EQ(out.size(), c.kept ? 2u : 1u);
    EXPECT_EQ(out[0].name, "other");  // order kept
  }
}

TEST(ReadPaletteSettings, MissingIsEmptyBrokenIsNull) {
  TempDir d;
  EXPECT_EQ(read_palette_settings(d.path(), ClaudeFamily::kClaude, "settings.json"), Json::object());
  write_file(d / ".claude" / "settings.json", "{broken");
  EXPECT_TRUE(read_palette_settings(d.path(), ClaudeFamily::kClaude, "settings.json").is_null());
  write_file(d / ".qoder" / "settings.json", R"({"a":1})");
  EXPECT_EQ(read_palette_settings(d.path(), ClaudeFamily::kQoder, "settings.json"), (Json{{"a", 1}}));
  EXPECT_TRUE(read_palette_settings(std::nullopt, ClaudeFamily::kClaude, "settings.json").is_null());
}

class PaletteServiceTest : public ::testing::Test {
 protected:
  PaletteServiceTest() {
    state_.sources.home_dir = [this]() -> std::optional<fs::path> { return home_.path(); };
  }
  std::vector<PaletteEntry> run(PaletteRequest r) {
    auto fut = asio::co_spawn(io_, palette_commands(state_, std::move(r), pool_.get_executor()), asio::use_future);
    io_.run();
    io_.restart();
    return fut.get();
  }
  TempDir home_, project_;
  asio::io_context io_;
  asio::thread_pool pool_{2};
  PaletteState state_;
};

TEST_F(PaletteServiceTest, ClaudeRootChoiceDenyFilterAndTarget) {
  write_file(home_ / ".claude" / "commands" / "review.md", "");
  write_file(home_ / ".claude" / "skills" / "review" / "SKILL.md", "");
  write_file(home_ / ".claude" / "skills" / "lint" / "SKILL.md", "");
  write_file(home_ / ".claude" / "settings.json", R"J({"permissions":{"deny":["Skill(lint)"]}})J");
  write_file(project_ / ".claude" / "commands" / "p.md", "");

  PaletteRequest r;
  r.workspace_folder = project_.path().string();
  r.worktree_path = (project_ / "no-such-worktree").string();  // missing: the workspace is used
  auto got = run(r);
  auto n = names(got);
  EXPECT_NE(std::find(n.begin(), n.end(), "p"), n.end());
  EXPECT_NE(std::find(n.begin(), n.end(), "review"), n.end());
  EXPECT_EQ(std::find(n.begin(), n.end(), "lint"), n.end());
  EXPECT_EQ(state_.target, project_.path());

  // Kimi Code does not move the target; Hermes does (to no root here).
  r.cli = store::CliKind::kKimi;
  EXPECT_TRUE(run(r).empty());  // its source is not built: no rows
  EXPECT_EQ(state_.target, project_.path());
  r.cli = store::CliKind::kHermes;
  r.workspace_folder.reset();
  r.worktree_path.reset();
  run(r);
  EXPECT_FALSE(state_.target);
}

TEST_F(PaletteServiceTest, OpencodeCommandsThenEnabledUnseenSkills) {
  TempDir config;
  write_file(config / "opencode" / "commands" / "deploy.md", "");
  state_.sources.opencode_config_dir = [&]() -> std::optional<fs::path> { return config.path(); };
  state_.sources.opencode_skills = [](const fs::path&, const fs::path&, const std::optional<fs::path>&) {
    return std::vector<SkillRecord>{{"deploy", "d", "/s/deploy/SKILL.md", std::nullopt, SkillScope::kUser, true},
                                    {"off", "", "/s/off/SKILL.md", std::nullopt, SkillScope::kUser, false},
                                    {"twice", "first", "/s/1/SKILL.md", std::nullopt, SkillScope::kWorkspace, true},
                                    {"twice", "second", "/s/2/SKILL.md", std::nullopt, SkillScope::kUser, true}};
  };
  PaletteRequest r;
  r.cli = store::CliKind::kOpencode;
  auto got = run(r);
  ASSERT_EQ(names(got), (std::vector<std::string>{"deploy", "twice"}));
  EXPECT_EQ(got[0].source, PaletteSource::kUser);
  EXPECT_EQ(got[1].description, "first");
  EXPECT_EQ(got[1].skill_scope, SkillScope::kWorkspace);
  EXPECT_EQ(got[1].id, "skill:twice");
  state_.sources.opencode_config_dir = nullptr;
  EXPECT_TRUE(run(r).empty());
}

TEST_F(PaletteServiceTest, CodexErrorIsTheAnswerAndDshPresetFailureIsIgnored) {
  PaletteRequest r;
  r.cli = store::CliKind::kCodex;
  state_.sources.codex_skills = [](const std::optional<fs::path>&) -> std::vector<SkillRecord> {
    throw AppError::internal("no codex home");
  };
  EXPECT_THROW(run(r), AppError);

  std::optional<std::string> seen_preset = "unset";
  state_.sources.dsh_task_preset = [](int64_t) -> std::optional<std::string> { throw AppError::not_found("task 9"); };
  state_.sources.dsh_skills = [&](const std::optional<fs::path>&, const std::optional<std::string>& preset) {
    seen_preset = preset;
    return std::vector<PaletteEntry>{};
  };
  r.cli = store::CliKind::kDsh;
  r.task_id = 9;
  EXPECT_TRUE(run(r).empty());
  EXPECT_EQ(seen_preset, std::nullopt);
}

TEST_F(PaletteServiceTest, NamesCacheOneKeyAtATime) {
  write_file(project_ / ".claude" / "commands" / "a.md", "");
  auto first = cached_palette_commands(state_, project_.path(), ClaudeFamily::kClaude);
  EXPECT_TRUE(first->contains("a"));
  EXPECT_TRUE(first->contains("compact"));
  write_file(project_ / ".claude" / "commands" / "b.md", "");
  EXPECT_EQ(cached_palette_commands(state_, project_.path(), ClaudeFamily::kClaude), first);  // cached
  auto qoder = cached_palette_commands(state_, project_.path(), ClaudeFamily::kQoder);
  EXPECT_TRUE(qoder->contains("quest"));
  auto again = cached_palette_commands(state_, project_.path(), ClaudeFamily::kClaude);
  EXPECT_NE(again, first);  // the other key replaced it
  EXPECT_TRUE(again->contains("b"));
}

TEST_F(PaletteServiceTest, PiCacheRunningProcessAndProbe) {
  int probes = 0, asks = 0;
  bool process_running = false;
  uint64_t generation = 1;
  std::vector<std::string> probed_in;
  state_.sources.pi_config_generation = [&] { return generation; };
  state_.sources.pi_builtins = [] {
    return std::vector<PaletteEntry>{builtin_entry("compact", "c", std::nullopt, PaletteKind::kCommand)};
  };
  state_.sources.parse_pi_get_commands = [](const Json& data) {
    if (!data.contains("commands")) throw AppError::invalid("Pi get_commands 响应缺少 commands");
    std::vector<PaletteEntry> out;
    for (const auto& c : data["commands"]) out.push_back(builtin_entry(c.get<std::string>(), "", {}, PaletteKind::kCommand));
    return out;
  };
  state_.sources.pi_get_commands = [&](int64_t) -> asio::awaitable<std::optional<Json>> {
    ++asks;
    if (!process_running) co_return std::nullopt;
    co_return Json{{"commands", {"from-process"}}};
  };
  state_.sources.probe_pi_commands = [&](fs::path workdir) -> asio::awaitable<std::vector<PaletteEntry>> {
    ++probes;
    probed_in.push_back(workdir.string());
    co_return std::vector<PaletteEntry>{builtin_entry("probed", "", {}, PaletteKind::kCommand)};
  };
  PaletteRequest r;
  r.cli = store::CliKind::kPi;
  r.workspace_folder = project_.path().string();

  EXPECT_EQ(names(run(r)), std::vector<std::string>{"probed"});
  EXPECT_EQ(names(run(r)), std::vector<std::string>{"probed"});
  EXPECT_EQ(probes, 1);  // the second answer came from the cache
  EXPECT_EQ(probed_in[0], fs::canonical(project_.path()).string());
  generation = 2;
  run(r);
  EXPECT_EQ(probes, 2);  // a new generation asks again
  r.refresh = true;
  run(r);
  EXPECT_EQ(probes, 3);  // refresh_commands ignores the cache
  r.refresh = false;

  // A running process answers itself and leaves the cache alone.
  process_running = true;
  r.task_id = 4;
  EXPECT_EQ(names(run(r)), std::vector<std::string>{"from-process"});
  EXPECT_EQ(state_.pi_cache->entries[0].name, "probed");
  // Without a process the task falls back to the cache.
  process_running = false;
  EXPECT_EQ(names(run(r)), std::vector<std::string>{"probed"});
  EXPECT_EQ(probes, 3);

  // Another folder: the probe runs there (home without a root).
  r.workspace_folder.reset();
  r.task_id.reset();
  run(r);
  EXPECT_EQ(probed_in.back(), fs::canonical(home_.path()).string());

  // Without a probe (not built yet), Pi's built-in rows are the palette.
  state_.sources.probe_pi_commands = nullptr;
  EXPECT_EQ(names(run(r)), std::vector<std::string>{"compact"});
}

}  // namespace
}  // namespace tw::palette
