// The Codex CLI's plugins as the plugins settings page shows them (its `plugin list` text,
// marketplace files, plugin manifests, the plugin cache and the `plugins` table of
// config.toml). Included through codex.h; every value returned is owned by the caller and
// nothing is cached between calls.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/config_files/toml_doc.h"
#include "drivers/codex/skills.h"

namespace tw::codex {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// ---------------------------------------------------------------------------------------
// Version folders

// Whether `name` is a semantic version (MAJOR.MINOR.PATCH, optional -pre and +build).
bool is_semver(std::string_view name);
// The order of version folders: semantic versions first, highest first; then the other
// names in descending byte order. Negative when `a` comes first.
int compare_version_dirs(std::string_view a, std::string_view b);
// The first sub-folder of `folder` in that order (links to folders count; names that are
// not valid UTF-8 are skipped); none when there is none or the folder cannot be listed.
std::optional<fs::path> first_sorted_subdir(const fs::path& folder);

// ---------------------------------------------------------------------------------------
// Codex plugins. A plugin id is "<plugin name>@<marketplace name>".

// One marketplace named in the text of `codex plugin list`.
struct CodexMarketplaceRef {
  std::string name;  // backquotes removed
  std::string path;  // of its marketplace file, without a leading "\\?\"
  bool operator==(const CodexMarketplaceRef&) const = default;
};
// "Marketplace <name>" lines paired with the "Path: <file>" line that follows (or, as the
// pinned CLI prints it, the file's absolute path alone on a line); every other line is
// ignored, and a name never followed by a path is dropped.
std::vector<CodexMarketplaceRef> parse_codex_plugin_list(std::string_view text);
// The checkout a marketplace file belongs to: three folders above the file; none for a
// path with fewer parents.
std::optional<fs::path> codex_marketplace_root(const fs::path& marketplace_file);

struct CodexMarketplacePlugin {
  std::string name;
  std::string source_path;  // relative to the marketplace root
  std::string category;
  bool operator==(const CodexMarketplacePlugin&) const = default;
};
struct CodexMarketplace {
  std::string display_name;
  std::vector<CodexMarketplacePlugin> plugins;
  bool operator==(const CodexMarketplace&) const = default;
};
// Never fails: text that is not JSON is a marketplace without plugins.
CodexMarketplace read_codex_marketplace(std::string_view text);

struct CodexPluginManifest {
  std::string version;
  std::string display_name;
  std::string description;
  std::string category;
  std::vector<std::string> components;  // of "skill", "mcp", "app", "hook", in that order
  bool operator==(const CodexPluginManifest&) const = default;
};
// None for text that is not JSON (or not an object).
std::optional<CodexPluginManifest> parse_codex_plugin_manifest(std::string_view text);
// .codex-plugin/plugin.json of the plugin folder; none when missing or unreadable.
std::optional<CodexPluginManifest> read_codex_plugin_manifest(const fs::path& plugin_dir);

struct CodexPluginCacheDir {
  fs::path path;        // the version folder
  std::string version;  // its name
  bool operator==(const CodexPluginCacheDir&) const = default;
};
// The installed version of a plugin under <home>/plugins/cache/<marketplace>/<plugin>: the
// first version folder in the order of compare_version_dirs, the same order the skill
// listing reads, so 1.10.0 wins over 1.9.0 in both.
std::optional<CodexPluginCacheDir> codex_plugin_cache_dir(const fs::path& codex_home, std::string_view marketplace,
                                                          std::string_view plugin);

// An installed plugin as the plugins page shows it.
struct PluginEntry {
  std::string id;
  std::string name;
  std::string marketplace;
  std::string version;
  std::string scope;
  bool enabled = true;
  std::string description;
  std::vector<std::string> components;
  std::string display_name;
  std::string category;
  bool operator==(const PluginEntry&) const = default;
};
// A plugin a marketplace offers that is not installed.
struct AvailablePlugin {
  std::string plugin_id;
  std::string name;
  std::string marketplace;
  std::string description;
  std::string display_name;
  std::string category;
  bool operator==(const AvailablePlugin&) const = default;
};
// id, name, marketplace, version, scope, enabled, description, components, displayName,
// category.
OrderedJson plugin_entry_to_json(const PluginEntry& entry);
// pluginId, name, marketplace, description, displayName, category.
OrderedJson available_plugin_to_json(const AvailablePlugin& plugin);

struct CodexPluginLists {
  std::vector<PluginEntry> installed;
  std::vector<AvailablePlugin> available;
};
// The marketplaces of the list text, in order, with their plugins in file order: those
// recorded in the `plugins` table are installed, the others available. Never fails on
// the plugin data (missing files give empty fields).
CodexPluginLists list_codex_plugins(std::string_view plugin_list_text, const config_files::TomlDocument& config,
                                    const fs::path& codex_home);

// Sets `enabled` of the plugin's own [plugins."<id>"] section. AppError::not_found
// "Codex 插件不存在:{id}" when `plugins` or the plugin has no section of its own (an inline
// table included); the document is then unchanged.
void set_codex_plugin_enabled(config_files::TomlDocument& doc, std::string_view plugin_id, bool enabled);
// The same as one edit of <home>/config.toml (read, change, write under the file's edit
// lock); nothing is written when the change fails.
void set_codex_plugin_enabled_in_home(const fs::path& codex_home, std::string_view plugin_id, bool enabled);

// "plugin", "add", id. An id that is empty or starts with "-" would reach the CLI as an
// option: AppError::invalid.
std::vector<std::string> codex_plugin_install_args(std::string_view plugin_id);

// The skills of every cached plugin (enabled or not), as scan_codex_skill_dir lists them:
// <version>/skills, then the folder the manifest's `skills` names when it is another one
// inside the version folder.
std::vector<SkillEntry> list_codex_plugin_skills(const fs::path& codex_home);

}  // namespace tw::codex
