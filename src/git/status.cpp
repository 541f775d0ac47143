// The snapshot's reading of the status of a work tree.
#include "git/status.h"

#include <charconv>

namespace tw::git {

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
        e.submodule = !words[1].empty() && words[1][0] == 'S';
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

StatusBranch parse_status_branch(std::string_view text) {
  StatusBranch out;
  while (!text.empty()) {
    const std::size_t nul = text.find('\0');
    const std::string_view rec = text.substr(0, nul);
    text = nul == std::string_view::npos ? std::string_view() : text.substr(nul + 1);
    if (!rec.starts_with("# branch.")) {
      // The headers come first; the entries after them may hold any bytes.
      if (!rec.starts_with("# ")) break;
      continue;
    }
    if (rec.starts_with("# branch.oid ")) {
      out.oid = std::string(rec.substr(13));
    } else if (rec.starts_with("# branch.head ")) {
      const std::string_view head = rec.substr(14);
      if (head == "(detached)") out.head.reset();
      else out.head = std::string(head);
    } else if (rec.starts_with("# branch.ab +")) {
      const std::string_view n = rec.substr(13, rec.find(' ', 13) - 13);
      uint64_t v = 0;
      auto [end, ec] = std::from_chars(n.data(), n.data() + n.size(), v);
      if (ec == std::errc() && end == n.data() + n.size()) out.ahead = v;
    }
  }
  return out;
}

}  // namespace tw::git
