// Private to the git room: the process runner under run_git and checkpoint_git.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "git/run_git.h"

namespace tw::git {

// Whether a call may write the repository's index (see read_git for what kReadOnly does),
// and whose call it is: only a writing command the user asked for (kMayWrite: commit,
// push, checkout) runs the repository's hooks; kAutoWrite is a write the program makes on
// its own (checkpoints), which runs none, as no read does.
enum class GitAccess { kMayWrite, kAutoWrite, kReadOnly };

// What a read-only call needs to know of the repository's configuration, read with one
// `git config` run so that several calls of one scan share it.
struct ReadConfig {
  bool read = false;  // the configuration could be read
  // "-c" options that empty every filter the repository itself defines (see read_git).
  std::vector<std::string> filters_off;
  bool copies = false;      // diff.renames asks for copies as well
  bool submodules = false;  // some submodule.* key is set
  bool work_tree_set = false;  // core.worktree names the work tree, not the folder itself
  bool includes = false;       // the repository's own configuration includes other files
  bool remotes = false;        // some remote.<name>.* key is set: `git remote` lists one
};
// Within `limits` (the process-wide limit when none); a time-out throws GitTimedOut.
ReadConfig read_config_for_reads(const std::filesystem::path& cwd, const GitAutoLimits* limits = nullptr);
// The same, kept per folder while the files it comes from are unchanged: for the top of a
// main work tree whose repository configuration includes no other file, as long as its
// config, config.worktree and the user's and system's git configuration keep their size,
// time and inode. Anything else is read afresh.
ReadConfig read_config_for_reads_kept(const std::filesystem::path& cwd, const GitAutoLimits* limits);

// Starts git with `args` in `cwd`; GIT_INDEX_FILE is set only when `index_file` is given.
// `input`, when given, is git's standard input (otherwise it reads an empty one).
// A kReadOnly call looks up the repository's filters itself unless `filters_off` hands
// them over (empty for a call that reads no file's content).
std::string run_git_process(const std::filesystem::path& cwd, std::span<const std::string> args,
                            const std::optional<std::filesystem::path>& index_file,
                            const GitAutoLimits* limits = nullptr,
                            GitAccess access = GitAccess::kMayWrite,
                            std::optional<std::string_view> input = std::nullopt,
                            const platform::CancelToken* cancel = nullptr,
                            const std::vector<std::string>* filters_off = nullptr);

// ASCII white space off both ends.
std::string trim(std::string_view s);

}  // namespace tw::git
