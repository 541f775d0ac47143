// The built-in slash commands of Claude Code and Qoder: no file describes them, so the
// palette shows them from fixed tables.
#include "agent_config/palette/palette.h"

namespace tw::palette {

namespace {

struct Row {
  std::string_view name;
  std::string_view description;
  std::optional<std::string_view> hint;
  PaletteKind kind;
};

constexpr auto kCommand = PaletteKind::kCommand;
constexpr auto kSkill = PaletteKind::kSkill;
constexpr auto kWorkflow = PaletteKind::kWorkflow;
constexpr std::nullopt_t kNoHint = std::nullopt;

const Row kQoderRows[] = {
    {"quest", "Execute a spec-based delegated task", "<spec>", kCommand},
    {"review", "Review local pending git changes", "[instruction]", kCommand},
    {"init", "Initialize or update the project's AGENTS.md memory file", kNoHint, kCommand},
    {"compact", "Summarize and compact the current conversation to free up context", "[instructions]", kCommand},
    {"memory", "Open the memory overview or manage topic files", "[manage]", kCommand},
    {"insights", "Generate a report analyzing your Qoder CLI sessions", kNoHint, kSkill},
    {"kanban", "Open the kanban task board", kNoHint, kSkill},
    {"wiki", "Generate wiki documentation for the project", "[args]", kCommand},
    {"batch", "Run one instruction across many targets in batch", "<instruction>", kSkill},
    {"loop", "Run a prompt or slash command on a recurring interval", "[interval] [prompt]", kSkill},
    {"simplify", "Cleanup-only review (reuse, simplification, efficiency) with fixes applied", "[target]", kSkill},
    {"debug", "Systematically debug a failure and propose a fix", "[target]", kSkill},
    {"verify", "Build and run the project app, observing behavior to verify changes", kNoHint, kSkill},
    {"run", "Launch and drive the project's app to see a change working", kNoHint, kSkill},
    {"goal", "Set or clear an autonomous execution goal", "[condition|clear]", kCommand},
    {"deep-research", "Run a multi-agent deep research workflow", "<question>", kWorkflow},
    {"security-scan", "Scan the codebase for security vulnerabilities", "[target]", kSkill},
    {"skill-creator", "Create, edit, or evaluate an agent skill", kNoHint, kSkill},
    {"agent-creator", "Create or configure a subagent", kNoHint, kSkill},
    {"run-skill-generator", "Generate a runnable skill from a described workflow", kNoHint, kSkill},
    {"mcp-config", "Configure and troubleshoot MCP servers", kNoHint, kSkill},
    {"hook-config", "Configure hooks in settings.json", kNoHint, kSkill},
};

const Row kClaudeRows[] = {
    {"code-review", "Review the current diff for correctness bugs and reuse/simplification opportunities",
     "[low|medium|high|xhigh|max|ultra] [--fix] [--comment] [target]", kSkill},
    {"simplify", "Cleanup-only review (reuse, simplification, efficiency, abstraction) with fixes applied", "[target]",
     kSkill},
    {"security-review", "Review the current branch's changes for security vulnerabilities", kNoHint, kCommand},
    {"review", "Review a pull request from within the session", "[PR]", kCommand},
    {"init", "Generate a CLAUDE.md guide for the project", kNoHint, kCommand},
    {"claude-api", "Load Claude API / Managed Agents reference material", "[migrate|managed-agents-onboard]", kSkill},
    {"fewer-permission-prompts", "Scan history and add a read-only allowlist to reduce permission prompts", kNoHint,
     kSkill},
    {"verify", "Build and run the project app, observing behavior to verify changes", kNoHint, kSkill},
    {"run", "Launch and drive the project app to see changes in action", kNoHint, kSkill},
    {"run-skill-generator", "Generate a reusable run/verify skill for the project", kNoHint, kSkill},
    {"compact", "Summarize and compact the current conversation to free up context", "[instructions]", kCommand},
    {"deep-research", "Multi-source web research producing a cited report", "<question>", kWorkflow},
    {"insights", "Generate a report analyzing your Claude Code sessions", kNoHint, kSkill},
    {"goal", "Set a goal condition; Claude keeps working across turns until it's met", "[condition|clear]", kCommand},
    {"loop", "Run a prompt repeatedly on an interval or self-paced (alias /proactive)", "[interval] [prompt]", kSkill},
    {"schedule", "Schedule a prompt or workflow to run at a specific time or interval", "<condition>", kSkill},
    {"batch", "Orchestrate large-scale changes across 5-30 parallel worktree subagents", "<instruction>", kSkill},
    {"doctor", "Run a setup checkup and optionally fix issues (alias /checkup)", kNoHint, kSkill},
    {"advisor", "Set or switch the advisor model for a second opinion at key moments", "[model|off]", kCommand},
    {"autofix-pr", "Watch the current branch's PR and push fixes when CI fails or reviewers comment", "[prompt]",
     kSkill},
};

}  // namespace

std::string_view family_folder(ClaudeFamily f) { return f == ClaudeFamily::kQoder ? ".qoder" : ".claude"; }

PaletteEntry builtin_entry(std::string_view name, std::string_view description, std::optional<std::string_view> hint,
                           PaletteKind kind) {
  PaletteEntry e;
  e.id = "builtin:" + std::string(name);
  e.name = std::string(name);
  e.description = std::string(description);
  e.source = PaletteSource::kBuiltin;
  e.origin_path = "(builtin)";
  if (hint) e.arg_hint = std::string(*hint);
  e.kind = kind;
  return e;
}

std::vector<PaletteEntry> builtin_slash_commands(ClaudeFamily f) {
  std::vector<PaletteEntry> out;
  auto add = [&](const auto& rows) {
    for (const Row& r : rows) out.push_back(builtin_entry(r.name, r.description, r.hint, r.kind));
  };
  if (f == ClaudeFamily::kQoder) {
    add(kQoderRows);
  } else {
    add(kClaudeRows);
  }
  return out;
}

}  // namespace tw::palette
