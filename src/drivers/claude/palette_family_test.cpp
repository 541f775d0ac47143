// Claude Code's and Qoder's palette: the service's answer with the deny filter and the
// watched target, the history readers' names cache, and the watcher of the configuration
// tree on real folders with inotify (the quiet period on a clock the test steps, so
// counts are exact without sleeping through it).
#include "drivers/claude/palette_family.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "agent_config/palette/palette_test_util.h"
#include "platform/folders.h"
#include "support/testkit.h"

namespace tw::claude {
namespace {

using namespace std::chrono_literals;
using namespace palette;
using testkit::TempDir;
using testkit::write_file;
using test_util::entry_names;

std::vector<std::string> names(const std::vector<PaletteEntry>& v) { return entry_names(v); }

// A family that follows the project and lists nothing.
class ProjectFollower final : public FamilyPalette {
 public:
  bool follows_project() const override { return true; }
  std::vector<PaletteEntry> commands(const PaletteQuery&) const override { return {}; }
};

class ClaudePaletteTest : public ::testing::Test {
 protected:
  ClaudePaletteTest() {
    state_.sources.home_dir = [this]() -> std::optional<fs::path> { return home_.path(); };
  }
  std::vector<PaletteEntry> run(PaletteRequest r) { return runner_.run(state_, std::move(r)); }
  TempDir home_, project_;
  test_util::PaletteRunner runner_;
  PaletteState state_;
};

TEST_F(ClaudePaletteTest, ClaudeRootChoiceDenyFilterAndTarget) {
  write_file(home_ / ".claude" / "commands" / "review.md", "");
  write_file(home_ / ".claude" / "skills" / "review" / "SKILL.md", "");
  write_file(home_ / ".claude" / "skills" / "lint" / "SKILL.md", "");
  write_file(home_ / ".claude" / "settings.json", R"J({"permissions":{"deny":["Skill(lint)"]}})J");
  write_file(project_ / ".claude" / "commands" / "p.md", "");

  state_.sources.families[store::CliKind::kClaude] = make_palette(ClaudeFamily::kClaude);
  state_.sources.families[store::CliKind::kHermes] = std::make_shared<ProjectFollower>();
  PaletteRequest r;
  r.workspace_folder = project_.path().string();
  r.worktree_path = (project_ / "no-such-worktree").string();  // missing: the workspace is used
  auto got = run(r);
  auto n = names(got);
  EXPECT_NE(std::find(n.begin(), n.end(), "p"), n.end());
  EXPECT_NE(std::find(n.begin(), n.end(), "review"), n.end());
  EXPECT_EQ(std::find(n.begin(), n.end(), "lint"), n.end());
  EXPECT_EQ(state_.target, project_.path());

  // A family that does not follow the project leaves the target; one that does moves it
  // (to no root here).
  r.cli = store::CliKind::kKimi;
  EXPECT_TRUE(run(r).empty());  // its source is not built: no rows
  EXPECT_EQ(state_.target, project_.path());
  r.cli = store::CliKind::kHermes;
  r.workspace_folder.reset();
  r.worktree_path.reset();
  run(r);
  EXPECT_FALSE(state_.target);
}

TEST_F(ClaudePaletteTest, NamesCacheOneKeyAtATime) {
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

class ManualClock final : public platform::DebounceClock {
 public:
  time_point now() override {
    std::lock_guard lock(mu_);
    return now_;
  }
  void advance(std::chrono::milliseconds d) {
    std::lock_guard lock(mu_);
    now_ += d;
  }
  void wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, time_point) override {
    cv.wait_for(lock, 1ms);
  }

 private:
  std::mutex mu_;
  time_point now_{};
};

TEST(PaletteWatchSkips, OnlyFoldersThePaletteNeverReads) {
  const fs::path d = "/h/.claude";
  struct Case {
    fs::path folder;
    bool skip;
  };
  const Case cases[] = {
      {d / "projects", true},          {d / "todos", true},         {d / "shell-snapshots", true},
      {d / "statsig", true},           {d / "commands", false},     {d / "skills", false},
      {d / "workflows", false},        {d / "plugins", false},      {d / "plugins" / "cache", false},
      {d / "plugins" / "marketplaces", true}, {d / "commands" / "projects", false},
      {d / "skills" / "node_modules", false},
      // A workflow's script counts below a folder of that name in any letter case, so the
      // folder must be watched in any letter case too.
      {d / "Workflows", false},        {d / "WORKFLOWS", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder.string());
    EXPECT_EQ(palette_watch_skips(d, c.folder), c.skip);
  }
}

class PaletteWatcherTest : public ::testing::Test {
 protected:
  // Waits (bounded) until the watcher's handler has poked, by stepping the clock past the
  // quiet period in small steps and watching the count.
  int settle(const std::atomic<int>& fired, int want) {
    for (int i = 0; i < 400 && fired.load() < want; ++i) {
      std::this_thread::sleep_for(5ms);
      clock_->advance(50ms);
    }
    // Let anything else that is still on its way show up.
    for (int i = 0; i < 20; ++i) {
      std::this_thread::sleep_for(5ms);
      clock_->advance(50ms);
    }
    return fired.load();
  }
  TempDir home_, project_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
};

TEST_F(PaletteWatcherTest, OneCallPerBurstOfCommandFileChanges) {
  const fs::path claude = home_ / ".claude";
  write_file(claude / "commands" / "a.md", "x");
  fs::create_directories(claude / "projects" / "p1");
  std::atomic<int> fired{0};
  PaletteWatcher w(palette_watch_layout(ClaudeFamily::kClaude, home_.path()), [&] { ++fired; }, clock_);
  ASSERT_TRUE(w.watches_home());

  // A burst on a stopped clock: one call once the clock passes 300 ms after the last.
  for (int i = 0; i < 5; ++i) write_file(claude / "commands" / ("b" + std::to_string(i) + ".md"), "x");
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(fired.load(), 0);
  clock_->advance(299ms);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(fired.load(), 0);
  EXPECT_EQ(settle(fired, 1), 1);

  // Transcripts, text files and a skipped folder's markdown cause nothing.
  write_file(claude / "projects" / "p1" / "s.jsonl", "{}\n");
  write_file(claude / "projects" / "p1" / "notes.md", "x");
  write_file(claude / "commands" / "notes.txt", "x");
  EXPECT_EQ(settle(fired, 2), 1);

  // A command folder created after the start is watched too.
  write_file(claude / "commands" / "new" / "deep.md", "x");
  EXPECT_EQ(settle(fired, 2), 2);
  write_file(claude / "workflows" / "w.js", "x");
  EXPECT_EQ(settle(fired, 3), 3);
}

TEST_F(PaletteWatcherTest, ProjectFoldersFollowTheLastRequest) {
  std::atomic<int> fired{0};
  PaletteWatcher w(palette_watch_layout(ClaudeFamily::kClaude, std::nullopt), [&] { ++fired; }, clock_);
  EXPECT_FALSE(w.watches_home());
  write_file(project_ / ".claude" / "skills" / "s" / "SKILL.md", "x");
  w.watch_project_commands(project_.path());
  ASSERT_EQ(w.project_folders(), std::vector<fs::path>{project_ / ".claude" / "skills"});
  write_file(project_ / ".claude" / "skills" / "s" / "SKILL.md", "changed");
  EXPECT_EQ(settle(fired, 1), 1);

  w.watch_project_commands(std::nullopt);
  EXPECT_TRUE(w.project_folders().empty());
  write_file(project_ / ".claude" / "skills" / "s" / "SKILL.md", "again");
  EXPECT_EQ(settle(fired, 2), 1);
}

TEST_F(PaletteWatcherTest, TranscriptFoldersCostNoWatches) {
  const fs::path claude = home_ / ".claude";
  write_file(claude / "commands" / "a.md", "x");
  for (int i = 0; i < 200; ++i) fs::create_directories(claude / "projects" / ("p" + std::to_string(i)) / "sub");
  for (int i = 0; i < 50; ++i) fs::create_directories(claude / "todos" / ("t" + std::to_string(i)));
  PaletteWatcher w(palette_watch_layout(ClaudeFamily::kClaude, home_.path()), [] {}, clock_);
  EXPECT_LE(w.watched_folders(), 3u);  // .claude and commands
  // Folders that appear later follow the same rule.
  for (int i = 0; i < 20; ++i) fs::create_directories(claude / "projects" / ("late" + std::to_string(i)));
  fs::create_directories(claude / "skills" / "new");
  for (int i = 0; i < 100 && w.watched_folders() < 4u; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(w.watched_folders(), 4u);  // .claude, commands, skills, skills/new
}

// The rescan emits the Claude Code palette of the last request's root, deny filter applied.
class RecordingSink final : public EventSink {
 public:
  void emit(std::string_view name, nlohmann::json payload) override {
    std::lock_guard lock(mu);
    events.emplace_back(std::string(name), std::move(payload));
  }
  void emit_text(std::string_view name, std::string text) override {
    std::lock_guard lock(mu);
    texts.emplace_back(std::string(name), std::move(text));
  }
  std::mutex mu;
  std::vector<std::pair<std::string, nlohmann::json>> events;
  std::vector<std::pair<std::string, std::string>> texts;
};

TEST_F(PaletteWatcherTest, RescanEmitsOrderedPayloadAndClearsTheNamesCache) {
  write_file(home_ / ".claude" / "skills" / "hidden" / "SKILL.md", "");
  write_file(home_ / ".claude" / "settings.json", R"J({"permissions":{"deny":["Skill(hidden)"]}})J");
  write_file(project_ / ".claude" / "commands" / "proj.md", "---\ndescription: P\n---\n");
  auto state = std::make_shared<PaletteState>();
  state->sources.home_dir = [this]() -> std::optional<fs::path> { return home_.path(); };
  state->sources.families[store::CliKind::kClaude] = make_palette(ClaudeFamily::kClaude);
  state->watched_family = store::CliKind::kClaude;
  state->target = project_.path();
  auto names = cached_palette_commands(*state, project_.path(), ClaudeFamily::kClaude);
  ASSERT_TRUE(state->names);
  RecordingSink sink;
  emit_commands_changed(sink, *state);
  EXPECT_FALSE(state->names);
  ASSERT_EQ(sink.texts.size(), 1u);
  EXPECT_EQ(sink.texts[0].first, "commands/changed");
  EXPECT_EQ(sink.texts[0].second.rfind(R"({"cli":"claude","commands":[{"id":)", 0), 0u);
  auto payload = nlohmann::json::parse(sink.texts[0].second);
  bool proj = false, hidden = false;
  for (const auto& e : payload["commands"]) {
    proj = proj || e["id"] == "project:proj";
    hidden = hidden || e["name"] == "hidden";
  }
  EXPECT_TRUE(proj);
  EXPECT_FALSE(hidden);
}

}  // namespace
}  // namespace tw::claude
