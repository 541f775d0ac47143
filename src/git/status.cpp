// The snapshot's status reading and its cheap way to the short diff statistics.
#include "git/status.h"

#include <stdlib.h>

#include <system_error>

#include "git/runner.h"

namespace tw::git {

namespace fs = std::filesystem;

namespace {

// `n` blank-separated words off the front of `rest`; the remainder (a path, which may hold
// blanks) is left in `rest`. False when the record is shorter.
bool take_words(std::string_view& rest, std::size_t n, std::vector<std::string_view>& words) {
  words.clear();
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t sp = rest.find(' ');
    if (sp == std::string_view::npos) return false;
    words.push_back(rest.substr(0, sp));
    rest.remove_prefix(sp + 1);
  }
  return true;
}

// A folder of our own under the system's temporary folder, removed with its content.
class PrivateTempDir {
 public:
  PrivateTempDir() {
    std::string tmpl = (fs::temp_directory_path() / "tw-git-XXXXXX").string();
    if (::mkdtemp(tmpl.data())) path_ = tmpl;
  }
  ~PrivateTempDir() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  PrivateTempDir(const PrivateTempDir&) = delete;
  PrivateTempDir& operator=(const PrivateTempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

}  // namespace

std::vector<StatusEntry> parse_status_v2(std::string_view text) {
  std::vector<StatusEntry> out;
  std::vector<std::string_view> words;
  while (!text.empty()) {
    const std::size_t nul = text.find('\0');
    std::string_view rec = text.substr(0, nul);
    text = nul == std::string_view::npos ? std::string_view() : text.substr(nul + 1);
    if (rec.size() < 2 || rec[1] != ' ') continue;
    StatusEntry e;
    e.kind = rec[0];
    rec.remove_prefix(2);
    switch (e.kind) {
      case '?':
      case '!':
        e.x = e.y = e.kind;
        e.path = std::string(rec);
        break;
      case '1':
      case '2':
      case 'u': {
        // XY sub, then the modes and object names; a rename adds its score.
        const std::size_t n = e.kind == '1' ? 7 : e.kind == '2' ? 8 : 9;
        if (!take_words(rec, n, words) || words[0].size() != 2) continue;
        e.x = words[0][0];
        e.y = words[0][1];
        if (e.kind != 'u') {
          e.index_mode = std::string(words[3]);
          e.index_oid = std::string(words[6]);
        }
        e.path = std::string(rec);
        if (e.kind == '2') {
          const std::size_t end = text.find('\0');
          e.orig_path = std::string(text.substr(0, end));
          text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        }
        break;
      }
      default:
        continue;  // "#" headers and kinds this reading does not know
    }
    out.push_back(std::move(e));
  }
  return out;
}

std::vector<std::string> status_v1_fields(std::span<const StatusEntry> entries) {
  std::vector<std::string> out;
  out.reserve(entries.size());
  const auto column = [](char c) { return c == '.' ? ' ' : c; };
  for (const auto& e : entries) {
    std::string f;
    f.reserve(3 + e.path.size());
    f += column(e.x);
    f += column(e.y);
    f += ' ';
    f += e.path;
    out.push_back(std::move(f));
    if (e.kind == '2') out.push_back(e.orig_path);
  }
  return out;
}

ShortstatSource pick_shortstat_source(std::span<const StatusEntry> entries) {
  bool staged = false, unstaged = false, plain_unstaged = true;
  for (const auto& e : entries) {
    if (e.kind == '?' || e.kind == '!') continue;
    // Conflicts, and renames, copies or intent-to-add entries on the work-tree side, pair
    // files in ways only the full comparison reproduces.
    if (e.kind == 'u') return ShortstatSource::kFull;
    if (e.x != '.') staged = true;
    if (e.y != '.') {
      unstaged = true;
      if (e.kind != '1' || (e.y != 'M' && e.y != 'D' && e.y != 'T')) plain_unstaged = false;
    }
  }
  if (staged && unstaged) return ShortstatSource::kFull;
  if (staged) return ShortstatSource::kCached;
  if (unstaged) return plain_unstaged ? ShortstatSource::kWorktree : ShortstatSource::kFull;
  return ShortstatSource::kNothing;
}

std::optional<std::string> worktree_shortstat(const fs::path& folder, std::span<const StatusEntry> entries,
                                              const GitAutoLimits* limits) {
  std::string info;
  for (const auto& e : entries) {
    if (e.kind != '1' || e.y == '.') continue;
    info += e.index_mode;
    info += ' ';
    info += e.index_oid;
    info += '\t';
    info += e.path;
    info += '\0';
  }
  PrivateTempDir dir;
  if (dir.path().empty()) return std::nullopt;
  const fs::path index = dir.path() / "index";
  // The temporary index only: no split index files next to the repository's own, and no
  // monitor hook asked about a file git has never seen.
  const std::vector<std::string> fill = {"-c", "core.splitIndex=false", "-c", "core.fsmonitor=false",
                                         "update-index", "-z", "--index-info"};
  const std::vector<std::string> diff = {"-c", "core.splitIndex=false", "-c", "core.fsmonitor=false",
                                         "diff", "--shortstat"};
  try {
    run_git_process(folder, fill, index, limits, GitAccess::kMayWrite, info);
    return run_git_process(folder, diff, index, limits, GitAccess::kReadOnly);
  } catch (const AppError&) {
    return std::nullopt;
  }
}

}  // namespace tw::git
