// A session's text searched while it is read: the words found, the excerpt's lead kept
// from the text before the first hit and its trail taken from the text after it, exactly
// as query_snippet cuts them from the whole text.
#include "features/import_sessions/search.h"

#include <algorithm>

#include "base/text/text.h"
#include "features/import_sessions/import_sessions.h"
#include "features/import_sessions/utf8.h"

namespace tw::import_sessions::detail {

namespace {

// Where the last `n` characters of `s` begin, and how many there were (fewer than `n`
// only when `s` is shorter).
size_t chars_back(std::string_view s, size_t n, size_t& steps) {
  size_t i = s.size();
  steps = 0;
  while (steps < n && i > 0) {
    i = prev_boundary(s, i);
    ++steps;
  }
  return i;
}

void lower_into(std::string& out, std::string_view s) {
  bool ascii = std::all_of(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0x80) == 0; });
  if (!ascii) {
    out = helpers::lower(s);
    return;
  }
  out.resize(s.size());
  std::transform(s.begin(), s.end(), out.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; });
}

}  // namespace

StreamedSearch::StreamedSearch(const std::vector<std::string>& words, std::string_view title)
    : words_(words), found_(words.size(), false), missing_(words.size()) {
  lower_into(lowered_, title);
  for (size_t i = 0; i < words_.size(); ++i) {
    if (lowered_.find(words_[i]) != std::string::npos) {
      found_[i] = true;
      --missing_;
    }
  }
}

bool StreamedSearch::piece(std::string_view text) {
  const bool separator = !first_;
  first_ = false;
  if (excerpt_started_) {
    if (!after_done_) extend_excerpt(text, separator);
    note_words(text);
    return !done();
  }
  lower_into(lowered_, text);
  std::optional<size_t> hit;
  for (size_t i = 0; i < words_.size(); ++i) {
    if (lowered_.find(words_[i]) == std::string::npos) continue;
    if (!found_[i]) {
      found_[i] = true;
      --missing_;
    }
    // The lower-cased piece holding a word is necessary for a hit, not enough: a hit must
    // begin where a character's lower form begins.
    auto at = find_ignore_case(text, words_[i]);
    if (at && (!hit || *at < *hit)) hit = at;
  }
  if (hit) {
    // The lead is the text before the hit, this piece's part of it last.
    size_t steps = 0;
    size_t from = chars_back(text.substr(0, *hit), kSnippetLead, steps);
    std::string combined = separator ? before_ + '\n' : std::string();
    combined.append(text.substr(from, *hit - from));
    size_t start = chars_back(combined, kSnippetLead, steps);
    lead_ = combined.substr(start);
    lead_cut_ = start > 0 || from > 0 || (separator && before_cut_);
    excerpt_started_ = true;
    before_.clear();
    extend_excerpt(text.substr(*hit), false);
  } else {
    keep_before(text, separator);
  }
  return !done();
}

void StreamedSearch::finish() {
  if (excerpt_started_ && !after_done_) {
    after_done_ = true;
    after_more_ = false;
  }
}

void StreamedSearch::note_words(std::string_view text) {
  if (missing_ == 0) return;
  lower_into(lowered_, text);
  for (size_t i = 0; i < words_.size(); ++i) {
    if (!found_[i] && lowered_.find(words_[i]) != std::string::npos) {
      found_[i] = true;
      --missing_;
    }
  }
}

// Takes characters into the trail until it is full; a full trail is done once it is
// known whether any text follows it.
void StreamedSearch::extend_excerpt(std::string_view text, bool separator) {
  if (after_chars_ == kSnippetTrail) {
    // Full at the end of the last piece: this piece's line feed follows it.
    after_more_ = after_done_ = true;
    return;
  }
  auto take = [&](std::string_view s) {
    size_t i = 0;
    while (after_chars_ < kSnippetTrail && i < s.size()) {
      i += char_len(s, i);
      ++after_chars_;
    }
    after_.append(s.substr(0, i));
    if (after_chars_ == kSnippetTrail && i < s.size()) after_more_ = after_done_ = true;
  };
  if (separator) take("\n");
  if (after_done_) return;
  if (after_chars_ == kSnippetTrail) {
    if (!text.empty()) after_more_ = after_done_ = true;
    return;
  }
  take(text);
}

void StreamedSearch::keep_before(std::string_view text, bool separator) {
  size_t steps = 0;
  size_t from = chars_back(text, kSnippetLead, steps);
  if (from > 0) {
    before_.assign(text.substr(from));
    before_cut_ = true;
    return;
  }
  std::string combined = separator ? before_ + '\n' : std::string();
  combined.append(text);
  size_t start = chars_back(combined, kSnippetLead, steps);
  before_cut_ = start > 0 || (separator && before_cut_);
  before_ = combined.substr(start);
}

std::optional<std::string> StreamedSearch::snippet() const {
  if (!excerpt_started_) return std::nullopt;
  const std::string excerpt = lead_ + after_;
  std::string body;
  for (std::string_view piece : split_unicode_ws(excerpt)) {
    if (!body.empty()) body += ' ';
    body.append(piece);
  }
  if (body.empty()) return std::nullopt;
  std::string out;
  if (lead_cut_) out += "…";
  out += body;
  if (after_more_) out += "…";
  return out;
}

}  // namespace tw::import_sessions::detail
