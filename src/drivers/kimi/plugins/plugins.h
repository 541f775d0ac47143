// Kimi Code plugins: the manifest a plugin folder carries, the installed-plugin registry
// (plugins/installed.json under the Kimi Code home), archive extraction, installation from
// a repository address, a zip URL or a local folder, and the marketplace cache. Included
// through drivers/kimi/kimi.h. Nothing is cached between calls; every value returned is the caller's.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent_config/plugins/plugins.h"
#include "base/core/asio_fwd.h"

namespace tw::dispatch {
class Dispatcher;
}

namespace tw::kimi {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;
using plugins::MarketplacePlugin;
using plugins::MarketplaceSource;
using plugins::OneOrManyPaths;
using plugins::PluginInterface;
using plugins::SessionStart;

// ---------------------------------------------------------------------------------------
// Manifest: kimi.plugin.json, else .kimi-plugin/plugin.json, in the plugin root.

struct KimiPluginManifest {
  std::string name;
  std::string version;
  std::optional<std::string> description;
  std::optional<std::vector<std::string>> keywords;
  std::optional<Json> author;
  std::optional<std::string> homepage;
  std::optional<std::string> license;
  std::optional<PluginInterface> interface;
  std::optional<OneOrManyPaths> skills;
  std::optional<SessionStart> session_start;
  std::optional<std::string> skill_instructions;
  std::optional<std::map<std::string, Json>> mcp_servers;
  std::optional<std::vector<Json>> hooks;
  std::optional<OneOrManyPaths> commands;
};

// The manifest text read with the strict reader (tw::json::Error on failure).
KimiPluginManifest parse_kimi_plugin_manifest(std::string_view text);
// None when the root holds neither file. Errors: Io "read {}: {}", Invalid "parse {} failed: {}",
// and the validation's texts.
std::optional<KimiPluginManifest> read_kimi_plugin_manifest(const fs::path& root);
void validate_kimi_plugin_manifest(const KimiPluginManifest& m);
void check_plugin_paths(const OneOrManyPaths& paths);

// ---------------------------------------------------------------------------------------
// Installed registry.

struct InstalledEntry {
  std::string id;
  std::string root;
  std::string source;
  std::string version;
  bool enabled = true;
  std::string trust;
  std::string installed_at;  // "installedAt" on disk
  // Keys this program does not know, kept through every rewrite (written sorted).
  std::map<std::string, OrderedJson> extra;
  bool operator==(const InstalledEntry&) const = default;
};

fs::path kimi_installed_json_path();
fs::path kimi_managed_plugins_dir();
std::vector<InstalledEntry> read_kimi_installed_plugins();
void write_kimi_installed_plugins(const std::vector<InstalledEntry>& entries);
void kimi_plugin_set_enabled(const std::string& id, bool enabled);
void kimi_plugin_uninstall(const std::string& id);
// The file's text for a list (two-space indent, entry keys in their order, no final newline).
std::string installed_json_text(const std::vector<InstalledEntry>& entries);
OrderedJson installed_entry_json(const InstalledEntry& e);

// ---------------------------------------------------------------------------------------
// Archive extraction. Links, devices and other special entries are refused; unpacking stops
// with a clear error once the caps are passed.

struct ExtractLimits {
  uint64_t max_total_bytes = uint64_t{1} << 30;
  uint64_t max_entries = 100000;
};

void check_archive_entry_path(std::string_view path);
void extract_plugin_zip(const fs::path& archive, const fs::path& target, const ExtractLimits& limits = {});
void extract_plugin_tar_gz(const fs::path& archive, const fs::path& target, const ExtractLimits& limits = {});

// ---------------------------------------------------------------------------------------
// Installation.

// Hosts and limits of the network side. Read from the environment so tests and
// installations behind a mirror can point them elsewhere:
//   KIMI_CODE_PLUGIN_MARKETPLACE_URL     the marketplace document
//   TARNWHEEL_KIMI_PLUGIN_ARCHIVE_URL    base of the repository archive service
struct KimiPluginSettings {
  std::string github_web_host = "github.com";
  std::string archive_base_url = "https://codeload.github.com";
  std::string marketplace_url;
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(30);
  std::chrono::seconds idle_timeout = std::chrono::seconds(60);
  uint64_t max_download_bytes = uint64_t{200} << 20;
  std::chrono::milliseconds marketplace_timeout = std::chrono::seconds(30);
  uint64_t max_marketplace_bytes = uint64_t{8} << 20;
  ExtractLimits extract;
};
KimiPluginSettings kimi_plugin_settings();
std::string kimi_marketplace_url();

struct GithubPluginSource {
  std::string owner;
  std::string repo;
  std::string ref;
  bool operator==(const GithubPluginSource&) const = default;
};
GithubPluginSource parse_github_plugin_url(std::string_view url, std::string_view github_host = "github.com");
// base + "/{owner}/{repo}/tar.gz/{ref}", each value percent-encoded (the ref keeps its "/").
std::string github_archive_url(const GithubPluginSource& s, std::string_view archive_base_url);
// "kimi-official", "curated" or "third-party", from the parsed host and organisation.
std::string classify_plugin_trust(std::string_view source, std::string_view github_host = "github.com");

enum class SourceForm { kGithub, kWeb, kLocal };
SourceForm plugin_source_form(std::string_view trimmed, std::string_view github_host = "github.com");

fs::path find_extracted_plugin_root(const fs::path& extracted);
// Copies a tree of folders and regular files; a link or special file anywhere is refused.
void copy_plugin_tree(const fs::path& from, const fs::path& to);
// Copies `root` to a staging folder beside managed/<name>, swaps it in, then writes the
// registry; an earlier copy stays intact until the swap.
InstalledEntry install_kimi_plugin_from_dir(const fs::path& root, const std::string& source,
                                            const KimiPluginManifest& manifest);
InstalledEntry register_installed_plugin(const std::string& id, const std::string& source,
                                         const std::string& version, const std::string& trust);
std::string rfc3339_utc_now();

// Downloads `url` into `file`, streamed, within the settings' limits. Errors are Io.
Awaitable<void> download_plugin_archive(std::string url, fs::path file,
                                        KimiPluginSettings settings);
// The whole install of one source text (trimmed here). The download runs on the calling
// executor; unpacking, copying and the registry write run on `blocking`.
Awaitable<InstalledEntry> kimi_install_plugin(std::string source, KimiPluginSettings settings,
                                              boost::asio::any_io_executor blocking);

// ---------------------------------------------------------------------------------------
// Marketplace.

fs::path kimi_marketplace_dir();
std::string marketplace_file_stem(std::string_view name);
std::string marketplace_cache_text(const MarketplaceSource& m);
void write_kimi_marketplace_cache(const MarketplaceSource& m);
std::vector<MarketplaceSource> read_kimi_marketplace_sources();
std::vector<MarketplacePlugin> list_kimi_marketplace_plugins();
// Fetches the marketplace into the cache; failures are logged, never thrown.
Awaitable<void> refresh_kimi_marketplace(KimiPluginSettings settings);
// {installed, available}.
OrderedJson kimi_plugin_list_json(const std::vector<InstalledEntry>& installed,
                                  const std::vector<MarketplacePlugin>& available);

// ---------------------------------------------------------------------------------------
// Commands.

// Ends every running ACP agent so the next message starts one that sees the change.
// kimi::install fills it in once the ACP driver is wired; until then it does nothing.
void set_stop_all_acp_processes(std::function<void()> stop);
void stop_all_acp_processes();

void register_commands(dispatch::Dispatcher& d);

}  // namespace tw::kimi
