// Matching files against what the user typed: the greedy file-hit score, memory-file
// matching, comparable folder keys and the names of folder entries.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tw::helpers {

struct FileHit {
  std::string rel_path;
  std::string name;
  std::string abs_path;
};
// Greedy subsequence score of an already trimmed, lower-cased query; nothing when the
// hit does not hold every query character in order.
std::optional<int64_t> score_file_hit(std::string_view query, const FileHit& hit);

// Label first (no file read), then the file's text; unreadable or non-UTF-8 files never match.
bool match_memory_file(const std::filesystem::path& path, std::string_view label, std::string_view query);

// A comparable key of a folder path: trailing separators removed. Linux paths are
// case-sensitive and use "/", so the key keeps case and separators.
std::string normalize_path_key(std::string_view path);
// Whether a terminal whose working folder is `cwd` lies at or under `path`.
bool is_terminal_under_path(std::string_view path, std::string_view cwd);

// (name, full path) of a folder entry whose name is valid UTF-8; nothing otherwise.
std::optional<std::pair<std::string, std::filesystem::path>> dir_entry_to_named_path(
    const std::filesystem::directory_entry& entry);

}  // namespace tw::helpers
