// Review diffs: the changed files and per-file diffs of the unstaged, staged, branch and
// last-commit views.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "git/file_change.h"

namespace tw::git {

enum class ReviewMode { kUnstaged, kStaged, kBranch, kLastCommit };
// Exact names; anything else is kUnstaged.
ReviewMode parse_review_mode(std::string_view text);

struct ReviewFiles {
  std::vector<GitFileChange> files;
  bool base_missing = false;
};

// None of these fail: a git failure gives an empty list or text.
ReviewFiles review_files_for_mode(const std::filesystem::path& folder, ReviewMode mode);
std::vector<GitFileChange> diff_numstat_files(const std::filesystem::path& folder,
                                              const std::vector<std::string>& extra);
// The files of `git diff --numstat -z`, a renamed one under its new name.
std::vector<GitFileChange> parse_numstat(std::string_view output);
std::vector<GitFileChange> list_untracked_files(const std::filesystem::path& folder);
std::optional<std::string> default_branch_name(const std::filesystem::path& folder);
std::optional<std::string> branch_merge_base(const std::filesystem::path& folder);
// An untracked file's text holds at most `limit` bytes of it, cut at a line end and
// followed by the diff truncation notice; the rest of the file is never read.
inline constexpr std::size_t kReviewDiffLimit = 2u << 20;
std::string review_file_diff_text(const std::filesystem::path& folder, ReviewMode mode,
                                  const std::string& file, std::size_t limit = kReviewDiffLimit);
// The added-file hunk of an untracked file's content; none when it is not UTF-8.
std::optional<std::string> untracked_file_hunk(std::string_view content);
// {"files":[...],"baseMissing"}.
nlohmann::ordered_json review_files_json(const ReviewFiles& r);

}  // namespace tw::git
