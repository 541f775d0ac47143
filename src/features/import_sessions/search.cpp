// A session's files searched while they are read, a window of bytes at a time: the words
// found, the excerpt's lead kept from the text before the first hit and its trail taken
// from the text after it, exactly as session_matches_query and query_snippet read the
// whole text. Each byte is read once, checked as UTF-8 and searched in the same pass.
#include "features/import_sessions/search.h"

#include <simdjson.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <cstring>
#include <unordered_map>

#include "base/core/core.h"
#include "base/core/line_file.h"
#include "base/core/utf8.h"
#include "base/text/folded_find.h"
#include "base/text/text.h"
#include "features/import_sessions/import_sessions.h"
#include "features/import_sessions/utf8.h"

namespace tw::import_sessions::detail {

namespace {

using helpers::contains_folded;
using helpers::find_folded_any;
using helpers::kNone;

std::string utf8_of(char32_t cp) {
  std::string out;
  append_utf8(out, cp);
  return out;
}

template <class F>
void for_each_char(std::string_view s, F&& f) {
  for (size_t i = 0; i < s.size();) {
    size_t len = char_len(s, i);
    f(code_point(s, i, len));
    i += len;
  }
}

using LoweredFrom = std::unordered_map<char32_t, std::vector<std::string>>;

// The characters outside ASCII whose lower-case form holds a given character, by that
// character, as the search's lower-casing makes them (a capital sigma becomes the final
// form where a word ends). Built once, from the characters that change when lower-cased.
const LoweredFrom& lowered_from() {
  static const LoweredFrom table = [] {
    LoweredFrom t;
    for (char32_t cp = 0x80; cp <= 0x10FFFF; ++cp) {
      if (cp >= 0xD800 && cp <= 0xDFFF) continue;
      if (!u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_CHANGES_WHEN_LOWERCASED)) continue;
      std::string from = utf8_of(cp);
      for_each_char(helpers::lower(from), [&](char32_t to) {
        auto& list = t[to];
        if (std::find(list.begin(), list.end(), from) == list.end()) list.push_back(from);
      });
    }
    t[0x03C2].push_back(utf8_of(0x03A3));
    return t;
  }();
  return table;
}

bool all_ascii(std::string_view s) {
  constexpr uint64_t kHigh = 0x8080808080808080ull;
  size_t i = 0;
  for (uint64_t w[4]; s.size() - i >= 32; i += 32) {
    std::memcpy(w, s.data() + i, 32);
    if (((w[0] | w[1] | w[2] | w[3]) & kHigh) != 0) return false;
  }
  for (; i < s.size(); ++i) {
    if (static_cast<unsigned char>(s[i]) >= 0x80) return false;
  }
  return true;
}

// A window may end before a byte that is neither cased nor passed over by the final-sigma
// rule (no letter, none of ' . : ^ `): the text lower-cased in windows cut there is the
// text lower-cased whole.
bool is_break(char c) {
  auto u = static_cast<unsigned char>(c);
  if (u >= 0x80) return false;
  if ((u | 0x20) >= 'a' && (u | 0x20) <= 'z') return false;
  return c != '\'' && c != '.' && c != ':' && c != '^' && c != '`';
}

// How far back from a wanted cut a break is looked for before any character boundary does.
constexpr size_t kBreakSearch = 4096;

// A cut in [lo, hi]: before the last break in the `reach` bytes up to `hi`, else at the
// character boundary at or before `hi` (a line with no break in thousands of bytes).
size_t cut_before(const char* buf, size_t lo, size_t hi, size_t reach) {
  const size_t floor = hi - std::min(hi - lo, reach);
  for (size_t p = hi; p > floor; --p) {
    if (is_break(buf[p])) return p;
  }
  size_t p = hi;
  for (int back = 0; back < 3 && p > lo && (static_cast<unsigned char>(buf[p]) & 0xC0) == 0x80; ++back) --p;
  return p;
}

// Where the last `n` characters of `s` begin.
size_t chars_back(std::string_view s, size_t n) {
  size_t i = s.size();
  for (size_t steps = 0; steps < n && i > 0; ++steps) i = prev_boundary(s, i);
  return i;
}

void lower_into(std::string& out, std::string_view s) {
  if (!all_ascii(s)) {
    out = helpers::lower(s);
    return;
  }
  out.resize(s.size());
  std::transform(s.begin(), s.end(), out.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; });
}

// The first hit of each of `words` (indexes into `plans`, ASCII words) in `text`, handed
// to take(i, at) earliest first, all of them looked for in one pass until one is found;
// a word found already (take marks `found`) is looked for only until the first hit.
template <class Take>
void find_together(std::string_view text, const std::vector<WordPlan>& plans,
                   std::vector<size_t> words, const std::vector<bool>& found, Take&& take) {
  std::vector<std::string_view> needles;
  size_t from = 0;
  while (!words.empty()) {
    needles.clear();
    for (size_t i : words) needles.push_back(plans[i].word);
    const helpers::FoldedHit h = find_folded_any(text.substr(from), needles);
    if (h.at == kNone) return;
    from += h.at;
    take(words[h.which], from);
    std::erase_if(words, [&](size_t i) { return found[i]; });
  }
}

}  // namespace

WordPlan plan_word(const std::string& word) {
  WordPlan p;
  p.word = word;
  p.ascii = all_ascii(word);
  p.sigma = word.find("σ") != std::string::npos;
  const LoweredFrom& from = lowered_from();
  auto sources = [&](char32_t c) {
    auto it = from.find(c);
    return it == from.end() ? std::vector<std::string>() : it->second;
  };
  if (p.ascii) {
    for_each_char(word, [&](char32_t c) {
      for (auto& s : sources(c)) {
        if (std::find(p.triggers.begin(), p.triggers.end(), s) == p.triggers.end()) p.triggers.push_back(s);
      }
    });
    return p;
  }
  // Every character of a hit comes from one character of the text: of the word's
  // characters outside ASCII, the one the fewest characters lower-case to rules windows in.
  std::optional<std::vector<std::string>> best;
  for_each_char(word, [&](char32_t c) {
    if (c < 0x80) return;
    std::vector<std::string> set = sources(c);
    set.push_back(utf8_of(c));
    if (!best || set.size() < best->size()) best = std::move(set);
  });
  p.triggers = std::move(*best);
  return p;
}

StreamedSearch::StreamedSearch(const std::vector<std::string>& words, std::string_view title, size_t window)
    : window_(window), reach_(std::clamp<size_t>(window / 8, 1, kBreakSearch)) {
  s_.found.assign(words.size(), false);
  s_.missing = words.size();
  std::string lowered;
  lower_into(lowered, title);
  size_t longest = 0;
  for (size_t i = 0; i < words.size(); ++i) {
    plans_.push_back(plan_word(words[i]));
    size_t chars = 0;
    for_each_char(words[i], [&](char32_t) { ++chars; });
    longest = std::max(longest, chars);
    if (lowered.find(words[i]) != std::string::npos) {
      s_.found[i] = true;
      --s_.missing;
    }
  }
  // A hit takes at least one character of the text per character of the word.
  overlap_ = 4 * longest;
}

void StreamedSearch::file(const std::filesystem::path& path) {
  std::error_code ec;
  auto f = LineFile::open(path, ec, /*regular_only=*/true);
  if (!f) return;
  const State saved = s_;
  if (s_.started) window("\n", 0, 1);
  s_.started = true;

  // A window is the buffer's first `we` bytes, those from `fresh` on not seen before. It
  // ends before a line feed, else before a break, and the next one then begins `overlap_`
  // bytes or more before its end, so that a hit across the end is seen whole there.
  const size_t cap = window_ + overlap_ + 2 * reach_ + 8;
  thread_local std::vector<char> tls_buf;
  if (tls_buf.size() < cap) tls_buf.resize(cap);
  char* buf = tls_buf.data();
  uint64_t offset = 0;
  size_t filled = 0, fresh = 0;
  bool eof = false;
  for (;;) {
    while (!eof && filled < cap) {
      auto n = f->read_up_to(offset, buf + filled, cap - filled);
      if (!n) {
        s_ = saved;
        return;
      }
      eof = *n < cap - filled;
      filled += *n;
      offset += *n;
    }
    size_t we = filled, next = filled;
    if (!eof) {
      // A line feed is looked for only near the end: a long line is not scanned twice.
      const size_t from = std::max(fresh + 1, filled - reach_);
      const void* feed = memrchr(buf + from, '\n', filled - from);
      if (feed) {
        we = next = static_cast<size_t>(static_cast<const char*>(feed) - buf);
      } else {
        we = cut_before(buf, fresh + 1, filled - 4, reach_);
        next = cut_before(buf, 1, we - overlap_, reach_);
      }
    }
    if (!simdjson::validate_utf8(buf + fresh, we - fresh)) {
      s_ = saved;
      return;
    }
    if (!done()) window(std::string_view(buf, we), fresh, next);
    if (eof) return;
    std::memmove(buf, buf + next, filled - next);
    filled -= next;
    fresh = we - next;
  }
}

void StreamedSearch::window(std::string_view text, size_t fresh, size_t next) {
  const bool need_hit = !s_.excerpt_started;
  size_t hit = kNone;
  if (s_.missing > 0 || need_hit) {
    const bool ascii = all_ascii(text);
    std::optional<std::string> lowered;  // the window lower-cased, once a word needs it
    // Words share triggers (the Kelvin sign for every "k"): each is looked for once.
    std::vector<std::pair<std::string_view, bool>> seen;
    auto present = [&](const std::string& t) {
      for (const auto& [trigger, there] : seen) {
        if (trigger == t) return there;
      }
      // A trigger's first byte is rare: memchr skips to it faster than the searcher runs.
      const auto* first = static_cast<const char*>(std::memchr(text.data(), t[0], text.size()));
      const bool there = first && contains_folded(text.substr(static_cast<size_t>(first - text.data())), t);
      return seen.emplace_back(t, there).second;
    };
    auto take = [&](size_t i, size_t at) {
      if (!s_.found[i]) {
        s_.found[i] = true;
        --s_.missing;
      }
      if (at < next) hit = std::min(hit, at);
    };
    // Words that need no lower-cased window are looked for together, in one pass.
    std::vector<size_t> fast;
    for (size_t i = 0; i < plans_.size(); ++i) {
      if (s_.found[i] && !need_hit) continue;
      const WordPlan& p = plans_[i];
      const bool slow = !ascii && std::any_of(p.triggers.begin(), p.triggers.end(), present);
      if (!slow) {
        if (p.ascii) fast.push_back(i);
        continue;
      }
      if (!lowered) lowered = helpers::lower(text);
      const bool there = lowered->find(p.word) != std::string::npos;
      // A hit must begin where a character's lower form begins, each character lowered
      // alone: a capital sigma is then "σ" even where a word ends.
      size_t at = kNone;
      if (need_hit && (there || p.sigma)) at = find_ignore_case(text, p.word).value_or(kNone);
      if (there)
        take(i, at);
      else if (at < next)
        hit = std::min(hit, at);
    }
    find_together(text, plans_, std::move(fast), s_.found, take);
  }
  if (!need_hit) {
    extend_excerpt(text.substr(fresh));
  } else if (hit != kNone) {
    start_excerpt(text, hit);
  } else {
    keep_before(text.substr(0, next));
  }
}

void StreamedSearch::finish() {
  if (s_.excerpt_started && !s_.after_done) {
    s_.after_done = true;
    s_.after_more = false;
  }
}

// The lead is the text before the hit, this window's part of it last.
void StreamedSearch::start_excerpt(std::string_view text, size_t hit) {
  size_t from = chars_back(text.substr(0, hit), kSnippetLead);
  std::string combined = s_.before;
  combined.append(text.substr(from, hit - from));
  size_t start = chars_back(combined, kSnippetLead);
  s_.lead = combined.substr(start);
  s_.lead_cut = start > 0 || from > 0 || s_.before_cut;
  s_.excerpt_started = true;
  s_.before.clear();
  extend_excerpt(text.substr(hit));
}

// Takes characters into the trail until it is full; a full trail is done once it is
// known whether any text follows it.
void StreamedSearch::extend_excerpt(std::string_view text) {
  if (s_.after_done || text.empty()) return;
  if (s_.after_chars == kSnippetTrail) {
    s_.after_more = s_.after_done = true;
    return;
  }
  size_t i = 0;
  while (s_.after_chars < kSnippetTrail && i < text.size()) {
    i += char_len(text, i);
    ++s_.after_chars;
  }
  s_.after.append(text.substr(0, i));
  if (s_.after_chars == kSnippetTrail && i < text.size()) s_.after_more = s_.after_done = true;
}

void StreamedSearch::keep_before(std::string_view text) {
  if (text.empty()) return;
  size_t from = chars_back(text, kSnippetLead);
  std::string combined = s_.before;
  combined.append(text.substr(from));
  size_t start = chars_back(combined, kSnippetLead);
  s_.before_cut = from > 0 || start > 0 || s_.before_cut;
  s_.before = combined.substr(start);
}

std::optional<std::string> StreamedSearch::snippet() const {
  if (!s_.excerpt_started) return std::nullopt;
  const std::string excerpt = s_.lead + s_.after;
  std::string body;
  for (std::string_view piece : split_unicode_ws(excerpt)) {
    if (!body.empty()) body += ' ';
    body.append(piece);
  }
  if (body.empty()) return std::nullopt;
  std::string out;
  if (s_.lead_cut) out += "…";
  out += body;
  if (s_.after_more) out += "…";
  return out;
}

}  // namespace tw::import_sessions::detail
