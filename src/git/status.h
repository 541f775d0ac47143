// Private to the git room: the snapshot's reading of `git status --porcelain=v2 -z` and
// the cheapest git call that still gives the same `diff --shortstat HEAD` numbers.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "git/git.h"

namespace tw::git {

struct StatusEntry {
  // '1' changed, '2' renamed or copied, 'u' unmerged, '?' untracked, '!' ignored.
  char kind = '1';
  // The index and work-tree columns, '.' for unchanged ("??"/"!!" for '?'/'!').
  char x = '.', y = '.';
  std::string index_mode, index_oid;  // for '1' and '2'
  std::string path, orig_path;        // orig_path for '2' only
  bool operator==(const StatusEntry&) const = default;
};

// Records of `status --porcelain=v2 -z`; "#" headers and records that do not read are
// skipped.
std::vector<StatusEntry> parse_status_v2(std::string_view z_output);

// The fields `status --porcelain=v1 -z` prints for the same entries: "XY path" (blank for
// an unchanged column), and for a rename or copy one more field holding the source path.
std::vector<std::string> status_v1_fields(std::span<const StatusEntry> entries);

// How the snapshot gets the numbers of `diff --shortstat HEAD` once status has listed what
// changed. A file status does not list has the same content in HEAD, the index and the
// work tree, so it adds nothing to those numbers.
enum class ShortstatSource {
  kNothing,   // no tracked change: both numbers are 0 without running git
  kCached,    // only staged changes: the work tree equals the index, `diff --cached HEAD`
  kWorktree,  // only unstaged edits, deletions and type changes: the index equals HEAD, so
              // index-vs-work-tree of the listed entries alone (a small temporary index)
  kFull,      // anything else: `diff --shortstat HEAD` itself
};
ShortstatSource pick_shortstat_source(std::span<const StatusEntry> entries);

// `diff --shortstat` of the listed entries against the work tree, through a temporary index
// that holds just those entries (the repository's own index is neither read for them nor
// written). Only for kWorktree; none when a git step failed.
std::optional<std::string> worktree_shortstat(const std::filesystem::path& folder,
                                              std::span<const StatusEntry> entries,
                                              const GitAutoLimits* limits);

}  // namespace tw::git
