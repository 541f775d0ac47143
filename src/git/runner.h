// Private to the git room: the process runner under run_git and checkpoint_git.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "git/git.h"

namespace tw::git {

// Whether a call may write the repository's index (see read_git for what kReadOnly does).
enum class GitAccess { kMayWrite, kReadOnly };

// Starts git with `args` in `cwd`; GIT_INDEX_FILE is set only when `index_file` is given.
// `input`, when given, is git's standard input (otherwise it reads an empty one).
std::string run_git_process(const std::filesystem::path& cwd, std::span<const std::string> args,
                            const std::optional<std::filesystem::path>& index_file,
                            const GitAutoLimits* limits = nullptr,
                            GitAccess access = GitAccess::kMayWrite,
                            std::optional<std::string_view> input = std::nullopt,
                            const platform::CancelToken* cancel = nullptr);

// ASCII white space off both ends.
std::string trim(std::string_view s);

}  // namespace tw::git
