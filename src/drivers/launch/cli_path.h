// Where each agent CLI lives: its configuration home, the executable to start (configured
// value, PATH, then the usual install folders), and a process PATH kept complete from the
// user's login shell so that CLIs installed after log-in are found.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tw::cli_path {

// One agent family's CLI, keyed by the wire name of its CLI kind. Each family's room holds
// its own row (its code looks its CLI up by it); start-up registers every family's row, and
// what knows a family only by its kind looks the row up there.
struct CliFamily {
  std::string_view kind;
  std::string_view bin;      // executable name
  std::string_view product;  // shown in the not-found text
  std::string_view home;     // its configuration home, under the home folder ("/"-separated)
  // A variable that moves the home when set; how empty a value may be and still count.
  std::string_view home_variable = {};
  enum class Unset { kEmpty, kBlank } home_variable_unset_when = Unset::kEmpty;
  // Where the family's own installer puts its executable, under the home folder: searched
  // after PATH by every family's lookup, before npm's global folder unless `bin_dir_after_npm`.
  std::string_view bin_dir = {};
  bool bin_dir_after_npm = false;
};
// Adds the row, or replaces the row of its kind; the rows keep the order of their first
// registration. Start-up registers every family's before any lookup by kind.
void register_cli_family(const CliFamily& family);
// Nothing for a kind no family registered.
std::optional<CliFamily> cli_family(std::string_view kind);
// Every registered row, in registration order.
std::vector<CliFamily> cli_families();

// ---- Homes (nothing is created or checked on disk). Each throws AppError::internal
// "home_dir unavailable" when it needs the home folder and there is none.

// The family's configuration home: its variable's value when that counts as set (used
// untrimmed), else its folder under the home folder.
std::filesystem::path cli_config_home(const CliFamily& family);
// The registered family's home. Throws AppError::invalid for an unknown kind.
std::filesystem::path cli_config_home(std::string_view kind);

// ---- Executable lookup

// The install folders searched after PATH, in order; the same list for every family (the
// registered families' own folders among them). Folders that do not exist stay in the list.
std::vector<std::filesystem::path> well_known_bin_dirs();

// What execvp() would start for `name`: a text with a slash must name an executable file;
// a bare name is looked for in the process PATH, in order.
std::optional<std::filesystem::path> find_on_path(std::string_view name);

// The executable to start for the family. A configured value (trimmed; blank counts as
// none) is looked for on PATH and as a file only; otherwise the family's executable name
// on PATH, then in well_known_bin_dirs(). Throws AppError::cli_not_found naming the
// executable, the places searched and the product; the form by kind AppError::invalid for
// a kind no family registered.
std::filesystem::path resolve_cli_binary(const CliFamily& family,
                                         std::optional<std::string_view> configured);
// The same for a registered family's kind.
std::filesystem::path resolve_cli_binary(std::string_view kind,
                                         std::optional<std::string_view> configured);

// Where the paths the user set in Settings are read from, one source for the whole program
// (start-up installs the store's); `kind` is the wire name. Without one, none is configured.
using ConfiguredCliPaths = std::function<std::optional<std::string>(std::string_view kind)>;
void set_configured_cli_paths(ConfiguredCliPaths source);
// resolve_cli_binary with the family's configured path: what every configuration command
// (hooks, plugins, skills, MCP listings, status checks) runs, the same program a task
// would start. The source's failure is logged and counts as no configured path.
std::filesystem::path configured_cli_binary(const CliFamily& family);
std::filesystem::path configured_cli_binary(std::string_view kind);

// ---- PATH repair. The process PATH only grows: missing folders are appended at the end.

// Entries of a PATH text; empty and blank entries are dropped, others kept as written.
std::vector<std::string> split_path(std::string_view path);
// Two entries with equal keys name the same folder: trimmed, trailing '/' removed.
std::string path_entry_key(std::string_view entry);
// `first` without its repeats, then the entries of `second` not yet present.
std::vector<std::string> merge_path_lists(const std::vector<std::string>& first,
                                          const std::vector<std::string>& second);

// Runs `shell -l -c` (standard input from /dev/null, its own process group, killed on
// time-out) and returns the PATH it prints between unique markers. Noise printed by the
// user's start-up files is ignored. Prints one "[cli_path]" line and returns nothing when
// the shell fails, times out or prints no markers.
std::optional<std::string> read_login_shell_path(const std::string& shell,
                                                 std::chrono::milliseconds timeout);

// Appends to the process PATH the folders of the login shell's PATH that it lacks and
// prints "[cli_path] repaired PATH: +{n} dir(s) from persistent environment" when it
// appended any. The shell is $SHELL, else the user's login shell from the password
// database. Call before any other thread exists: it sets an environment variable.
void refresh_path_from_login_shell(std::optional<std::string> shell = std::nullopt,
                                   std::chrono::milliseconds timeout = std::chrono::seconds(5));

// Appends an existing folder to the process PATH unless already present. Silent.
void ensure_process_path_entry(const std::filesystem::path& folder);
// Appends deps/git/cmd when it holds a "git" file.
void ensure_git_on_path(const std::filesystem::path& deps_folder);

// The start-up file that login shells of the user's shell read, where a persistent PATH
// entry goes: ~/.zshenv (or $ZDOTDIR/.zshenv) for zsh; a conf.d file for fish;
// ~/.bash_profile or ~/.bash_login for bash when one exists (bash then ignores
// ~/.profile); ~/.profile otherwise.
std::filesystem::path shell_profile_for(const std::filesystem::path& home, std::string_view shell);
// The line that appends `folder` to PATH when it is missing, quoted for that shell. A
// folder inside `home` is written relative to $HOME.
std::string path_entry_line(const std::filesystem::path& folder, const std::filesystem::path& home,
                            std::string_view shell);
// Adds the line to the profile unless it is there already; prints
// "[cli_path] persisted PATH: {folder}". Failures are printed, never thrown. The process
// PATH is not touched.
void persist_user_path_entry(const std::filesystem::path& folder);

// The version a CLI prints for `--version`: the first word holding a digit and a ".",
// from that digit on, trailing punctuation dropped ("v1.2.3," gives "1.2.3").
std::optional<std::string> cli_version_token(std::string_view text);

}  // namespace tw::cli_path
