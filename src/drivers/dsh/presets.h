// The DeepSeek Harness (dsh) agent presets on this machine: the ones the dsh package
// ships beside its executable and the user's own under ~/.dsh/.agent-presets. Every call
// reads the folders afresh; values returned are owned by the caller.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tw::dispatch {
class Dispatcher;
}

namespace tw::presets {

namespace fs = std::filesystem;

struct AgentPreset {
  std::string id;                          // the preset folder's name
  std::optional<std::string> name;         // from preset.yml
  std::optional<std::string> description;  // from preset.yml
  std::optional<double> order;             // ordering hint from preset.yml
  std::string trust;                       // "system" (dsh package) or "user"
  bool operator==(const AgentPreset&) const = default;
};

// [{id, name, description, order, trust}, ...], keys in this order, absent values null.
std::string agent_presets_to_json(const std::vector<AgentPreset>& presets);

// Candidate preset folders of the dsh package for the executable at `dsh_exe`, in the
// order they are tried; empty when the path has no parent folder.
std::vector<fs::path> dsh_agent_presets_dir(const fs::path& dsh_exe);

// A folder holding "agent.cordis.yml" is a preset; preset.yml is optional and a broken
// one leaves name, description and order empty. None for a folder that is no preset.
std::optional<AgentPreset> read_agent_preset(const fs::path& dir, const std::string& trust);
// The presets directly inside `dir`, in listing order; an unreadable folder gives none.
std::vector<AgentPreset> collect_agent_presets(const fs::path& dir, const std::string& trust);

// Package presets (when the executable is known), then the user's, which replace package
// presets of the same id; sorted: presets with an order first (ascending, ties by id),
// then the rest by id. Never fails.
std::vector<AgentPreset> list_agent_presets(const std::optional<fs::path>& dsh_exe);

// ---- dsh skills

struct DshSkillFront {
  std::string name, description;
  std::optional<std::string> when_to_use;
};
// The front matter of a skill file: the text must begin with "---"; the mapping runs to
// the next "---" (or the end). name and description are required, all three are used
// trimmed and must not be blank. None when it does not qualify.
std::optional<DshSkillFront> read_dsh_skill_front_matter(std::string_view text);

struct DshSkill {
  std::string name;
  std::string description;  // "<description> — <whenToUse>" when it says when to use it
  std::string path;         // the skill file
  std::string scope;        // "workspace" or "user"
  bool operator==(const DshSkill&) const = default;
};
// The workspace's .dsh/skills and .agents/skills, then the user's (.dsh/skills without
// its ".system" entry, .agents/skills); entries by name; the first skill of a name wins.
// Never fails: what cannot be read is left out.
std::vector<DshSkill> list_dsh_skills(const std::optional<fs::path>& workspace_root);

// dsh_presets_list: resolves the dsh executable (configured path, then PATH and the usual
// folders; not found means package presets are skipped) and lists on the blocking pool.
void register_commands(dispatch::Dispatcher& d);

}  // namespace tw::presets
