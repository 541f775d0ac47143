// The palette service: the Skill() deny filter, a request answered by its family, and the
// lookup of a family whose process answers, with its cache (the process replaced by
// counting slots).
#include <gtest/gtest.h>

#include <functional>

#include "agent_config/palette/palette.h"
#include "agent_config/palette/palette_test_util.h"
#include "base/core/core.h"
#include "platform/folders.h"
#include "support/testkit.h"

namespace tw::palette {
namespace {

namespace asio = boost::asio;
using testkit::TempDir;
using testkit::write_file;

using test_util::entry_names;
std::vector<std::string> names(const std::vector<PaletteEntry>& v) { return entry_names(v); }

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
  std::vector<PaletteEntry> run(PaletteRequest r) { return runner_.run(state_, std::move(r)); }
  TempDir home_, project_;
  test_util::PaletteRunner runner_;
  PaletteState state_;
};

// A family whose rows come from a function.
class FakeFamily final : public FamilyPalette {
 public:
  explicit FakeFamily(std::function<std::vector<PaletteEntry>(const PaletteQuery&)> rows) : rows_(std::move(rows)) {}
  std::vector<PaletteEntry> commands(const PaletteQuery& q) const override { return rows_(q); }

 private:
  std::function<std::vector<PaletteEntry>(const PaletteQuery&)> rows_;
};

TEST_F(PaletteServiceTest, TheFamilysErrorIsTheAnswerAndAnUnknownFamilyHasNoRows) {
  PaletteRequest r;
  r.cli = store::CliKind::kCodex;
  state_.sources.families[store::CliKind::kCodex] = std::make_shared<FakeFamily>(
      [](const PaletteQuery&) -> std::vector<PaletteEntry> { throw AppError::internal("no codex home"); });
  EXPECT_THROW(run(r), AppError);
  r.cli = store::CliKind::kKimi;
  EXPECT_TRUE(run(r).empty());
  EXPECT_TRUE(collect_palette_commands(state_.sources, project_.path(), store::CliKind::kKimi).empty());
}

TEST_F(PaletteServiceTest, PiCacheRunningProcessAndProbe) {
  int probes = 0, asks = 0;
  bool process_running = false;
  uint64_t generation = 1;
  std::vector<std::string> probed_in;
  ProcessPaletteSources pi;
  pi.log_tag = "[pi palette]";
  pi.config_generation = [&] { return generation; };
  pi.builtins = [] {
    return std::vector<PaletteEntry>{builtin_entry("compact", "c", std::nullopt, PaletteKind::kCommand)};
  };
  pi.parse_answer = [](const Json& data) {
    if (!data.contains("commands")) throw AppError::invalid("Pi get_commands 响应缺少 commands");
    std::vector<PaletteEntry> out;
    for (const auto& c : data["commands"]) out.push_back(builtin_entry(c.get<std::string>(), "", {}, PaletteKind::kCommand));
    return out;
  };
  pi.ask_process = [&](int64_t) -> asio::awaitable<std::optional<Json>> {
    ++asks;
    if (!process_running) co_return std::nullopt;
    co_return Json{{"commands", {"from-process"}}};
  };
  pi.probe = [&](fs::path workdir) -> asio::awaitable<std::vector<PaletteEntry>> {
    ++probes;
    probed_in.push_back(workdir.string());
    co_return std::vector<PaletteEntry>{builtin_entry("probed", "", {}, PaletteKind::kCommand)};
  };
  auto family = std::make_shared<ProcessPalette>(std::move(pi));
  state_.sources.families[store::CliKind::kPi] = family;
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
  EXPECT_EQ(family->cache()->entries[0].name, "probed");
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
  family->sources().probe = nullptr;
  EXPECT_EQ(names(run(r)), std::vector<std::string>{"compact"});
}

}  // namespace
}  // namespace tw::palette
