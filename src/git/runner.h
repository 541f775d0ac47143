// Private to the git room: the process runner under run_git and checkpoint_git.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "git/git.h"

namespace tw::git {

// Starts git with `args` in `cwd`; GIT_INDEX_FILE is set only when `index_file` is given.
std::string run_git_process(const std::filesystem::path& cwd, std::span<const std::string> args,
                            const std::optional<std::filesystem::path>& index_file,
                            const GitAutoLimits* limits = nullptr);

// ASCII white space off both ends.
std::string trim(std::string_view s);

}  // namespace tw::git
