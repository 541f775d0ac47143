// Private to the git room: the snapshot's reading of `git status --porcelain=v2 -z`.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tw::git {

struct StatusEntry {
  // '1' changed, '2' renamed or copied, 'u' unmerged, '?' untracked, '!' ignored.
  char kind = '1';
  // The index and work-tree columns, '.' for unchanged ("??"/"!!" for '?'/'!').
  char x = '.', y = '.';
  std::string index_mode, index_oid;  // for '1' and '2'
  std::string path, orig_path;        // orig_path for '2' only
  bool submodule = false;             // the entry is a submodule at HEAD, in the index or in the work tree
  bool operator==(const StatusEntry&) const = default;
};

// Records of `status --porcelain=v2 -z`; "#" headers and records that do not read are
// skipped.
std::vector<StatusEntry> parse_status_v2(std::string_view z_output);

// The fields `status --porcelain=v1 -z` prints for the same entries: "XY path" (blank for
// an unchanged column), and for a rename or copy one more field holding the source path.
std::vector<std::string> status_v1_fields(std::span<const StatusEntry> entries);

// The branch headers of `status --porcelain=v2 --branch -z`.
struct StatusBranch {
  std::optional<std::string> head;  // the branch checked out (born or not); none when detached
  std::optional<uint64_t> ahead;    // commits ahead of the upstream; none without one
  std::optional<std::string> oid;   // the commit checked out, "(initial)" before the first one
  bool operator==(const StatusBranch&) const = default;
};
StatusBranch parse_status_branch(std::string_view z_output);

}  // namespace tw::git
