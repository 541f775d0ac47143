#include "features/files/gitignore.h"

#include <cctype>
#include <cstring>

namespace tw::files {

namespace {

enum Result { kMatch, kNoMatch, kAbortAll, kAbortToStarStar };

// Bracket expression at p[0] == '['; advances `p` past it. Answers whether `c` is in it.
bool match_class(std::string_view pat, size_t& p, unsigned char c, bool& ok) {
  ++p;  // '['
  bool negated = false;
  if (p < pat.size() && (pat[p] == '!' || pat[p] == '^')) {
    negated = true;
    ++p;
  }
  bool matched = false;
  bool first = true;
  unsigned char prev = 0;
  while (p < pat.size() && (first || pat[p] != ']')) {
    first = false;
    unsigned char pc = static_cast<unsigned char>(pat[p]);
    if (pc == '\\' && p + 1 < pat.size()) {
      pc = static_cast<unsigned char>(pat[++p]);
      if (c == pc) matched = true;
    } else if (pc == '-' && prev && p + 1 < pat.size() && pat[p + 1] != ']') {
      unsigned char hi = static_cast<unsigned char>(pat[++p]);
      if (hi == '\\' && p + 1 < pat.size()) hi = static_cast<unsigned char>(pat[++p]);
      if (c >= prev && c <= hi) matched = true;
      pc = 0;
    } else if (pc == '[' && p + 1 < pat.size() && pat[p + 1] == ':') {
      size_t end = pat.find(":]", p + 2);
      if (end == std::string_view::npos) {
        if (c == pc) matched = true;
      } else {
        std::string_view name = pat.substr(p + 2, end - p - 2);
        auto is = [&](const char* n) { return name == n; };
        if ((is("alnum") && std::isalnum(c)) || (is("alpha") && std::isalpha(c)) ||
            (is("digit") && std::isdigit(c)) || (is("lower") && std::islower(c)) ||
            (is("upper") && std::isupper(c)) || (is("space") && std::isspace(c)) ||
            (is("punct") && std::ispunct(c)) || (is("xdigit") && std::isxdigit(c)) ||
            (is("blank") && (c == ' ' || c == '\t')) || (is("cntrl") && std::iscntrl(c)) ||
            (is("graph") && std::isgraph(c)) || (is("print") && std::isprint(c))) {
          matched = true;
        }
        p = end + 1;
        pc = 0;
      }
    } else if (c == pc) {
      matched = true;
    }
    prev = pc;
    ++p;
  }
  if (p >= pat.size()) {
    ok = false;  // no closing bracket: the pattern matches nothing
    return false;
  }
  ++p;  // ']'
  ok = true;
  return matched != negated && c != '/';
}

// Git's wildmatch with path names: the abort results keep "*a*a*a" patterns linear.
Result dowild(std::string_view pat, size_t p, std::string_view text, size_t t) {
  for (; p < pat.size(); ++p, ++t) {
    unsigned char pc = static_cast<unsigned char>(pat[p]);
    if (t >= text.size() && pc != '*') return kAbortAll;
    unsigned char tc = t < text.size() ? static_cast<unsigned char>(text[t]) : 0;
    switch (pc) {
      case '\\':
        if (p + 1 < pat.size()) pc = static_cast<unsigned char>(pat[++p]);
        if (tc != pc) return kNoMatch;
        break;
      case '?':
        if (tc == '/') return kNoMatch;
        break;
      case '[': {
        bool ok = true;
        bool in = match_class(pat, p, tc, ok);
        if (!ok) return kAbortAll;
        --p;  // the loop's ++p
        if (!in) return kNoMatch;
        break;
      }
      case '*': {
        bool match_slash = false;
        size_t star = p;
        if (p + 1 < pat.size() && pat[p + 1] == '*') {
          while (p + 1 < pat.size() && pat[p + 1] == '*') ++p;
          bool at_start = star == 0 || pat[star - 1] == '/';
          bool at_end = p + 1 == pat.size() || pat[p + 1] == '/';
          if (at_start && at_end) {
            // "**/" also matches no folder at all.
            if (p + 1 < pat.size() && dowild(pat, p + 2, text, t) == kMatch) return kMatch;
            match_slash = true;
          }
        }
        ++p;
        if (p == pat.size()) {
          if (!match_slash && text.find('/', t) != std::string_view::npos) return kAbortToStarStar;
          return kMatch;
        }
        if (!match_slash && pat[p] == '/') {
          size_t slash = text.find('/', t);
          if (slash == std::string_view::npos) return kAbortAll;
          t = slash;
          break;  // the '/' of the pattern meets the '/' of the text next round
        }
        for (; t <= text.size(); ++t) {
          if (t == text.size()) return kAbortAll;
          Result r = dowild(pat, p, text, t);
          if (r != kNoMatch) {
            if (!match_slash || r != kAbortToStarStar) return r;
          }
          if (!match_slash && text[t] == '/') return kAbortToStarStar;
        }
        return kAbortAll;
      }
      default:
        if (tc != pc) return kNoMatch;
        break;
    }
  }
  return t == text.size() ? kMatch : kNoMatch;
}

std::string_view trim_trailing_spaces(std::string_view line) {
  size_t end = line.size();
  while (end > 0 && line[end - 1] == ' ') {
    // An escaped space ends the pattern with a space.
    if (end >= 2 && line[end - 2] == '\\') break;
    --end;
  }
  return line.substr(0, end);
}

}  // namespace

bool wildmatch(std::string_view pattern, std::string_view text) {
  return dowild(pattern, 0, text, 0) == kMatch;
}

void IgnoreRules::add_lines(std::string_view text) {
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    start = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    // A UTF-8 byte-order mark at the top of a file is not part of the first pattern.
    if (line.substr(0, 3) == "\xEF\xBB\xBF") line.remove_prefix(3);
    line = trim_trailing_spaces(line);
    if (line.empty() || line[0] == '#') continue;
    Rule r;
    if (line[0] == '!') {
      r.negate = true;
      line.remove_prefix(1);
    }
    if (!line.empty() && line.back() == '/') {
      r.dir_only = true;
      line.remove_suffix(1);
    }
    if (line.empty()) continue;
    // Any "/" left (leading or inner) ties the pattern to the root.
    r.anchored = line.find('/') != std::string_view::npos;
    if (line[0] == '/') line.remove_prefix(1);
    if (line.empty()) continue;
    r.pattern = std::string(line);
    rules_.push_back(std::move(r));
  }
}

IgnoreRules::Match IgnoreRules::match(std::string_view rel, bool is_dir) const {
  std::string_view base = rel;
  if (size_t slash = rel.rfind('/'); slash != std::string_view::npos) base = rel.substr(slash + 1);
  for (auto it = rules_.rbegin(); it != rules_.rend(); ++it) {
    if (it->dir_only && !is_dir) continue;
    if (wildmatch(it->pattern, it->anchored ? rel : base)) return it->negate ? Match::kKeep : Match::kIgnore;
  }
  return Match::kNone;
}

bool IgnoreRules::is_ignored(std::string_view rel, bool is_dir) const {
  if (rules_.empty()) return false;
  std::string_view cur = rel;
  bool dir = is_dir;
  while (!cur.empty()) {
    Match m = match(cur, dir);
    if (m != Match::kNone) return m == Match::kIgnore;
    size_t slash = cur.rfind('/');
    if (slash == std::string_view::npos) break;
    cur = cur.substr(0, slash);
    dir = true;
  }
  return false;
}

}  // namespace tw::files
