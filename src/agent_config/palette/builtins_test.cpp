// The fixed built-in tables of Claude Code and Qoder.
#include <gtest/gtest.h>

#include <set>

#include "agent_config/palette/palette.h"

namespace tw::palette {
namespace {

const PaletteEntry* find(const std::vector<PaletteEntry>& v, std::string_view name) {
  for (const auto& e : v) {
    if (e.name == name) return &e;
  }
  return nullptr;
}

TEST(BuiltinSlashCommands, TablesPerFamily) {
  auto claude = builtin_slash_commands(ClaudeFamily::kClaude);
  auto qoder = builtin_slash_commands(ClaudeFamily::kQoder);
  ASSERT_EQ(claude.size(), 20u);
  ASSERT_EQ(qoder.size(), 22u);
  EXPECT_EQ(claude.front().name, "code-review");
  EXPECT_EQ(claude.back().name, "autofix-pr");
  EXPECT_EQ(qoder.front().name, "quest");
  EXPECT_EQ(qoder.back().name, "hook-config");

  struct Case {
    ClaudeFamily family;
    const char* name;
    std::optional<std::string> hint;
    PaletteKind kind;
    const char* description;
  };
  const Case cases[] = {
      {ClaudeFamily::kClaude, "init", std::nullopt, PaletteKind::kCommand, "Generate a CLAUDE.md guide for the project"},
      {ClaudeFamily::kQoder, "init", std::nullopt, PaletteKind::kCommand,
       "Initialize or update the project's AGENTS.md memory file"},
      {ClaudeFamily::kClaude, "deep-research", "<question>", PaletteKind::kWorkflow,
       "Multi-source web research producing a cited report"},
      {ClaudeFamily::kQoder, "deep-research", "<question>", PaletteKind::kWorkflow,
       "Run a multi-agent deep research workflow"},
      {ClaudeFamily::kClaude, "insights", std::nullopt, PaletteKind::kSkill,
       "Generate a report analyzing your Claude Code sessions"},
      {ClaudeFamily::kQoder, "insights", std::nullopt, PaletteKind::kSkill,
       "Generate a report analyzing your Qoder CLI sessions"},
      {ClaudeFamily::kClaude, "schedule", "<condition>", PaletteKind::kSkill,
       "Schedule a prompt or workflow to run at a specific time or interval"},
      {ClaudeFamily::kClaude, "code-review", "[low|medium|high|xhigh|max|ultra] [--fix] [--comment] [target]",
       PaletteKind::kSkill, "Review the current diff for correctness bugs and reuse/simplification opportunities"},
      {ClaudeFamily::kQoder, "goal", "[condition|clear]", PaletteKind::kCommand, "Set or clear an autonomous execution goal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(family_folder(c.family)) + " " + c.name);
    const auto& list = c.family == ClaudeFamily::kClaude ? claude : qoder;
    const PaletteEntry* e = find(list, c.name);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->id, std::string("builtin:") + c.name);
    EXPECT_EQ(e->arg_hint, c.hint);
    EXPECT_EQ(e->kind, c.kind);
    EXPECT_EQ(e->description, c.description);
    EXPECT_EQ(e->source, PaletteSource::kBuiltin);
    EXPECT_EQ(e->origin_path, "(builtin)");
    EXPECT_FALSE(e->plugin);
    EXPECT_FALSE(e->skill_scope);
  }

  // Twelve names in both tables; only compact and verify read the same.
  std::set<std::string> shared, same;
  for (const auto& q : qoder) {
    if (const PaletteEntry* c = find(claude, q.name)) {
      shared.insert(q.name);
      if (*c == q) same.insert(q.name);
    }
  }
  EXPECT_EQ(shared.size(), 12u);
  EXPECT_EQ(same, (std::set<std::string>{"compact", "verify"}));
  for (const auto* list : {&claude, &qoder}) {
    std::set<std::string> names;
    for (const auto& e : *list) names.insert(e.name);
    EXPECT_EQ(names.size(), list->size());
  }
}

}  // namespace
}  // namespace tw::palette
