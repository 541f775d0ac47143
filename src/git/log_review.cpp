// The history graph and the review lists and diffs of the workspace panel.
#include <algorithm>
#include <charconv>
#include <fstream>
#include <set>
#include <sstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/core/core.h"
#include "git/file_change.h"
#include "git/log_graph.h"
#include "git/review.h"
#include "git/run_git.h"
#include "git/runner.h"
#include "git/snapshot.h"
#include "platform/folders.h"

namespace tw::git {

namespace fs = std::filesystem;

namespace {

// Lines split at "\n" with one "\r" in front of it dropped; a last line without "\n" counts.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

std::string rtrim(std::string_view s) {
  std::size_t e = s.size();
  while (e > 0 && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n' ||
                   s[e - 1] == '\f' || s[e - 1] == '\v')) {
    --e;
  }
  return std::string(s.substr(0, e));
}

uint64_t count_or_zero(std::string_view s) {
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return 0;
  return v;
}

std::optional<std::string> try_run(const fs::path& folder, const std::vector<std::string>& args) {
  try {
    return read_git(folder, args);
  } catch (const GitTimedOut&) {
    throw;  // a repository that keeps git waiting fails the review instead of being asked again
  } catch (const AppError&) {
    return std::nullopt;
  }
}

nlohmann::ordered_json opt(const std::optional<std::string>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Log graph

LogGraphPage layout_log_graph(std::string_view output, uint32_t count) {
  LogGraphPage page;
  uint32_t commits = 0;
  for (std::string_view line : lines_of(output)) {
    if (trim(line).empty()) continue;
    LogGraphRow row;
    const std::size_t rs = line.find('\x1e');
    if (rs == std::string_view::npos) {
      row.graph = rtrim(line);
      page.rows.push_back(std::move(row));
      continue;
    }
    row.is_commit = true;
    row.graph = std::string(line.substr(0, rs));
    std::string_view rest = line.substr(rs + 1);
    std::string fields[7];
    for (int i = 0; i < 7; ++i) {
      const std::size_t us = rest.find('\x1f');
      fields[i] = std::string(rest.substr(0, us));
      if (us == std::string_view::npos) {
        rest = {};
        // The remaining fields stay empty; a missing piece is the empty text.
        for (int j = i + 1; j < 7; ++j) fields[j].clear();
        break;
      }
      rest.remove_prefix(us + 1);
    }
    row.hash = fields[0];
    row.short_hash = fields[1];
    row.author = fields[2];
    row.date = fields[3];
    row.refs = fields[4];
    row.subject = fields[5];
    row.parents = fields[6];
    ++commits;
    page.rows.push_back(std::move(row));
  }
  page.has_more = count != 0 && commits == count;
  return page;
}

LogGraphPage git_log_page(const fs::path& folder, uint32_t skip, uint32_t count) {
  std::string out;
  try {
    out = read_git(folder, {"log", "--all", "--graph", "--skip=" + std::to_string(skip),
                           "--max-count=" + std::to_string(count),
                           "--format=%x1e%H%x1f%h%x1f%an%x1f%ad%x1f%D%x1f%s%x1f%p",
                           "--date=format-local:%m/%d %H:%M"});
  } catch (const AppError& e) {
    if (e.kind() == AppError::Kind::kGitCommand &&
        e.text().find("does not have any commits") != std::string::npos) {
      return {};
    }
    throw;
  }
  return layout_log_graph(out, count);
}

nlohmann::ordered_json log_graph_page_json(const LogGraphPage& page) {
  auto rows = nlohmann::ordered_json::array();
  for (const auto& r : page.rows) {
    nlohmann::ordered_json j;
    j["kind"] = r.is_commit ? "commit" : "connector";
    j["graph"] = r.graph;
    j["hash"] = opt(r.hash);
    j["shortHash"] = opt(r.short_hash);
    j["subject"] = opt(r.subject);
    j["author"] = opt(r.author);
    j["date"] = opt(r.date);
    j["refs"] = opt(r.refs);
    j["parents"] = opt(r.parents);
    rows.push_back(std::move(j));
  }
  nlohmann::ordered_json out;
  out["rows"] = std::move(rows);
  out["hasMore"] = page.has_more;
  return out;
}

// ---------------------------------------------------------------------------------------
// Review

ReviewMode parse_review_mode(std::string_view text) {
  if (text == "staged") return ReviewMode::kStaged;
  if (text == "branch") return ReviewMode::kBranch;
  if (text == "lastCommit") return ReviewMode::kLastCommit;
  return ReviewMode::kUnstaged;
}

std::vector<GitFileChange> parse_numstat(std::string_view output) {
  std::vector<GitFileChange> out;
  const auto next_field = [&output] {
    const std::size_t nul = output.find('\0');
    const std::string_view field = output.substr(0, nul);
    output = nul == std::string_view::npos ? std::string_view() : output.substr(nul + 1);
    return field;
  };
  while (!output.empty()) {
    const std::string_view entry = next_field();
    const std::size_t t1 = entry.find('\t');
    if (t1 == std::string_view::npos) continue;
    const std::size_t t2 = entry.find('\t', t1 + 1);
    if (t2 == std::string_view::npos) continue;
    GitFileChange c;
    c.path = std::string(entry.substr(t2 + 1));
    // A rename leaves the path empty; the old and the new name follow as fields of their
    // own, and the list shows the file under its new name.
    if (c.path.empty()) {
      next_field();
      c.path = std::string(next_field());
    }
    if (c.path.empty()) continue;
    c.status = "M";
    c.insertions = count_or_zero(entry.substr(0, t1));
    c.deletions = count_or_zero(entry.substr(t1 + 1, t2 - t1 - 1));
    out.push_back(std::move(c));
  }
  return out;
}

std::vector<GitFileChange> diff_numstat_files(const fs::path& folder, const std::vector<std::string>& extra) {
  // -z: git gives every name as it is, not quoted with octal escapes as it would be
  // outside ASCII or with a tab, quote or line feed in it.
  std::vector<std::string> args{"diff", "--numstat", "-z"};
  args.insert(args.end(), extra.begin(), extra.end());
  auto out = try_run(folder, args);
  if (!out) return {};
  return parse_numstat(*out);
}

std::vector<GitFileChange> list_untracked_files(const fs::path& folder) {
  auto out = try_run(folder, {"ls-files", "--others", "--exclude-standard", "-z"});
  if (!out) return {};
  std::vector<GitFileChange> files;
  std::string_view rest = *out;
  while (!rest.empty()) {
    const std::size_t nul = rest.find('\0');
    const std::string_view piece = rest.substr(0, nul);
    rest = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
    if (piece.empty() || piece.back() == '/') continue;
    GitFileChange c;
    c.path = std::string(piece);
    c.status = "??";
    c.insertions = count_file_lines(folder / fs::path(c.path));
    c.is_untracked = true;
    files.push_back(std::move(c));
  }
  return files;
}

std::optional<std::string> default_branch_name(const fs::path& folder) {
  if (auto out = try_run(folder, {"symbolic-ref", "--short", "refs/remotes/origin/HEAD"})) {
    std::string name = trim(*out);
    if (!name.empty()) return name;
  }
  for (const char* name : {"main", "master"}) {
    if (try_run(folder, {"rev-parse", "--verify", "--quiet", name})) return std::string(name);
  }
  return std::nullopt;
}

std::optional<std::string> branch_merge_base(const fs::path& folder) {
  auto name = default_branch_name(folder);
  if (!name) return std::nullopt;
  if (auto out = try_run(folder, {"merge-base", *name, "HEAD"})) {
    std::string base = trim(*out);
    if (!base.empty()) return base;
  }
  return name;
}

namespace {

// A file with merge conflicts is listed by numstat once per side; the list shows it once,
// as "U", where it first appears.
void mark_conflicts(const fs::path& folder, std::vector<GitFileChange>& files) {
  auto out = try_run(folder, {"ls-files", "-u", "-z"});
  if (!out || out->empty()) return;
  std::set<std::string, std::less<>> conflicted;
  for (std::size_t start = 0; start < out->size();) {
    std::size_t end = out->find('\0', start);
    if (end == std::string::npos) end = out->size();
    std::string_view entry(out->data() + start, end - start);
    if (const std::size_t tab = entry.find('\t'); tab != std::string_view::npos) {
      conflicted.emplace(entry.substr(tab + 1));
    }
    start = end + 1;
  }
  std::set<std::string, std::less<>> shown;
  std::vector<GitFileChange> kept;
  for (auto& f : files) {
    if (conflicted.count(f.path)) {
      if (!shown.insert(f.path).second) continue;
      f.status = "U";
    }
    kept.push_back(std::move(f));
  }
  files = std::move(kept);
}

}  // namespace

ReviewFiles review_files_for_mode(const fs::path& folder, ReviewMode mode) {
  ReviewFiles r;
  bool untracked = false;
  switch (mode) {
    case ReviewMode::kUnstaged:
      r.files = diff_numstat_files(folder, {});
      untracked = true;
      break;
    case ReviewMode::kStaged:
      r.files = diff_numstat_files(folder, {"--cached"});
      break;
    case ReviewMode::kBranch: {
      auto base = branch_merge_base(folder);
      if (!base) {
        r.base_missing = true;
        return r;
      }
      r.files = diff_numstat_files(folder, {*base});
      untracked = true;
      break;
    }
    case ReviewMode::kLastCommit:
      r.files = diff_numstat_files(folder, {"HEAD~1", "HEAD"});
      break;
  }
  if (mode != ReviewMode::kLastCommit) mark_conflicts(folder, r.files);
  if (untracked) {
    auto more = list_untracked_files(folder);
    r.files.insert(r.files.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  }
  return r;
}

std::optional<std::string> untracked_file_hunk(std::string_view content) {
  if (!platform::is_valid_utf8(content)) return std::nullopt;
  const auto lines = lines_of(content);
  std::string out = "@@ -0,0 +1," + std::to_string(lines.size()) + " @@\n";
  for (std::string_view line : lines) {
    out += '+';
    out.append(line);
    out += '\n';
  }
  if (!content.empty() && content.back() != '\n') out += "\\ No newline at end of file\n";
  return out;
}

namespace {

// The untracked file's content, read only when it is a regular file inside the folder: a
// symbolic link listed by git is not followed to a file elsewhere.
std::optional<std::string> read_inside(const fs::path& folder, const std::string& file, std::size_t max_bytes) {
  std::error_code ec;
  const fs::path path = folder / fs::path(file);
  if (fs::symlink_status(path, ec).type() != fs::file_type::regular) return std::nullopt;
  const fs::path base = fs::weakly_canonical(folder, ec);
  const fs::path real = fs::weakly_canonical(path, ec);
  if (ec) return std::nullopt;
  const auto rel = real.lexically_relative(base);
  if (rel.empty() || *rel.begin() == "..") return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string out;
  char buffer[1 << 16];
  while (out.size() < max_bytes && in) {
    in.read(buffer, static_cast<std::streamsize>(std::min(sizeof buffer, max_bytes - out.size())));
    out.append(buffer, static_cast<size_t>(in.gcount()));
  }
  return out;
}

// The first `limit` bytes of `content`, cut after the last line feed in them (without one,
// at the last character boundary).
std::string_view cut_at_line(std::string_view content, std::size_t limit) {
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(content[cut]) & 0xC0) == 0x80) --cut;
  std::string_view kept = content.substr(0, cut);
  if (const std::size_t nl = kept.rfind('\n'); nl != std::string_view::npos) kept = kept.substr(0, nl + 1);
  return kept;
}

}  // namespace

std::string review_file_diff_text(const fs::path& folder, ReviewMode mode, const std::string& file,
                                  std::size_t limit) {
  if (mode == ReviewMode::kUnstaged || mode == ReviewMode::kBranch) {
    auto listed = try_run(folder, {"ls-files", "-z", "--others", "--exclude-standard", "--", file});
    if (listed && !trim(*listed).empty()) {
      // One byte past the limit says whether the file goes on.
      auto content = read_inside(folder, file, limit + 1);
      if (!content) return {};
      if (content->size() <= limit) return untracked_file_hunk(*content).value_or("");
      auto hunk = untracked_file_hunk(cut_at_line(*content, limit));
      return hunk ? *hunk + diff_truncation_notice(limit) : std::string();
    }
  }
  std::vector<std::string> args;
  switch (mode) {
    case ReviewMode::kUnstaged:
      args = {"diff", "--", file};
      break;
    case ReviewMode::kStaged:
      args = {"diff", "--cached", "--", file};
      break;
    case ReviewMode::kBranch: {
      auto base = branch_merge_base(folder);
      if (!base) return {};
      args = {"diff", *base, "--", file};
      break;
    }
    case ReviewMode::kLastCommit:
      args = {"diff", "HEAD~1", "HEAD", "--", file};
      break;
  }
  return try_run(folder, args).value_or("");
}

nlohmann::ordered_json review_files_json(const ReviewFiles& r) {
  nlohmann::ordered_json j;
  j["files"] = git_file_changes_json(r.files);
  j["baseMissing"] = r.base_missing;
  return j;
}

}  // namespace tw::git
