// Codex plugin marketplaces: the listing the plugins settings page shows, the arguments of
// `codex plugin marketplace add/remove/upgrade`, and the download of the curated
// marketplace (a git clone swapped into <codex home>/.tmp/plugins). Included through
// codex.h.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/config_files/toml_doc.h"
#include "drivers/agent_io/agent_io.h"
#include "platform/orphan_guard.h"

namespace tw::codex {

namespace fs = std::filesystem;

// A marketplace's entry in the `marketplaces` table of config.toml.
struct CodexMarketplaceConfig {
  std::string source;  // without a leading "\\?\"; empty when not a string
  std::optional<std::string> source_type;
  std::optional<std::string> last_updated;
  bool configured = false;  // the entry exists as a table
  bool operator==(const CodexMarketplaceConfig&) const = default;
};
CodexMarketplaceConfig read_codex_marketplace_config(const config_files::TomlDocument& config,
                                                     std::string_view name);

// One marketplace as listed.
struct MarketplaceEntry {
  std::string name;
  std::string source;  // configured source, else the checkout folder, else empty
  std::optional<std::string> last_updated;
  std::string display_name;
  std::optional<std::string> source_type;
  bool configured = false;
  bool operator==(const MarketplaceEntry&) const = default;
};
// name, source, lastUpdated, displayName, sourceType, configured.
nlohmann::ordered_json marketplace_entry_to_json(const MarketplaceEntry& entry);

// In the order of the `codex plugin list` text. Never fails on marketplace data.
std::vector<MarketplaceEntry> list_codex_marketplaces(std::string_view plugin_list_text,
                                                      const config_files::TomlDocument& config);

// "plugin", "marketplace", "add|remove|upgrade", <value>. A value that is empty or starts
// with "-" would reach the CLI as an option: AppError::invalid.
std::vector<std::string> codex_marketplace_add_args(std::string_view source);
std::vector<std::string> codex_marketplace_remove_args(std::string_view name);
std::vector<std::string> codex_marketplace_upgrade_args(std::string_view name);

// ---------------------------------------------------------------------------------------
// Curated marketplace download

// The curated repository when no setting names another one.
inline constexpr std::string_view kDefaultCuratedRepoUrl = "https://github.com/openai/plugins.git";
// A clone that takes longer is killed with its whole process group.
inline constexpr std::chrono::minutes kCuratedCloneTimeout{10};

// A rename of the file system; tests give one that fails.
using RenameFn = std::function<void(const fs::path& from, const fs::path& to, std::error_code& ec)>;

struct CuratedSyncOptions {
  fs::path git;                              // the git executable
  std::optional<std::string> mirror_prefix;  // put directly in front of the repository URL
  std::optional<agent_io::ProxyEnv> proxy;   // for the clone only; none: a direct connection
  fs::path codex_home;
  std::string repo_url = std::string(kDefaultCuratedRepoUrl);
  std::chrono::milliseconds clone_timeout = kCuratedCloneTimeout;
  // Registers the clone's process group so that it ends with TarnWheel.
  std::shared_ptr<platform::OrphanGuard> guard;
  RenameFn rename;  // tests only: the swap's rename
};

// Clones the curated repository into <home>/.tmp/.tarnwheel-curated-clone, swaps it into
// <home>/.tmp/plugins, records the commit in <home>/.tmp/plugins.sha and removes leftover
// plugins-clone-*/plugins-backup-* folders. Blocking (run it on the blocking pool).
// Errors (AppError::io): "创建 {T} 失败: {e}", "启动 git 失败: {e}", "克隆 openai/plugins 失败: {stderr}",
// and swap_curated_clone's. The previous checkout stays in place on every failure.
void sync_curated_codex_plugins(const CuratedSyncOptions& options);

// "clone", "--depth", "1", "--single-branch", url, folder.
std::vector<std::string> curated_clone_args(std::string_view url, const fs::path& clone_dir);

// Moves `clone` to `target`, parking the previous `target` in `old` meanwhile (its rename
// is tried 5 times, 200 ms apart, for a checkout a running Codex holds open). When the
// clone cannot be moved in, the previous checkout is moved back. Errors (AppError::io):
// "目录被占用,换入失败: {e}。请关闭占用 codex 的进程后重试", "放置 {target} 失败: {e}".
// `rename` is fs::rename unless a test gives another.
void swap_curated_clone(const fs::path& clone, const fs::path& target, const fs::path& old,
                        const RenameFn& rename = {}, std::chrono::milliseconds retry_wait = std::chrono::milliseconds(200));

// Sub-folders of `folder` named "plugins-clone-*" or "plugins-backup-*".
std::vector<fs::path> list_stale_curated_dirs(const fs::path& folder);
void remove_stale_curated_dirs(const fs::path& folder);

}  // namespace tw::codex
