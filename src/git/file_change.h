// Changed files (review lists and checkpoint diffs share the record)
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace tw::git {

struct GitFileChange {
  std::string path;
  std::string status;
  uint64_t insertions = 0;
  uint64_t deletions = 0;
  bool is_untracked = false;
  bool operator==(const GitFileChange&) const = default;
};

// {"path","status","insertions","deletions","isUntracked"} in that order.
nlohmann::ordered_json git_file_change_json(const GitFileChange& c);
nlohmann::ordered_json git_file_changes_json(std::span<const GitFileChange> changes);

}  // namespace tw::git
