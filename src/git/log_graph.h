// The log graph: `git log --all --graph` cut into commit and connector rows, a page at a
// time, and its JSON form.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace tw::git {

struct LogGraphRow {
  bool is_commit = false;  // "commit" or "connector"
  std::string graph;
  // Commit rows only (present, possibly empty); connector rows have none.
  std::optional<std::string> hash, short_hash, subject, author, date, refs, parents;
  bool operator==(const LogGraphRow&) const = default;
};

struct LogGraphPage {
  std::vector<LogGraphRow> rows;
  bool has_more = false;
};

// `git log --all --graph` of `count` commits after the first `skip`, cut into rows. A
// repository without commits gives the empty page; other git failures throw.
LogGraphPage git_log_page(const std::filesystem::path& folder, uint32_t skip, uint32_t count);
LogGraphPage layout_log_graph(std::string_view output, uint32_t count);
// {"rows":[{kind,graph,hash,shortHash,subject,author,date,refs,parents}...],"hasMore"}.
nlohmann::ordered_json log_graph_page_json(const LogGraphPage& page);

}  // namespace tw::git
