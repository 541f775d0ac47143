// The search words looked for in a session's text while it is read, one piece (the text
// between two line feeds) at a time, so that a session of any size is searched in the
// memory of one line. Private to this room.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tw::import_sessions::detail {

// An excerpt reaches this many characters back from its hit and this many on from it.
constexpr size_t kSnippetLead = 60;
constexpr size_t kSnippetTrail = 140;

// What session_matches_query and query_snippet give for the title and the whole text,
// the text being the pieces fed, joined by line feeds. A word holds no white space, so
// none spans a line feed: every hit lies inside one piece. `words` must outlive this.
class StreamedSearch {
 public:
  StreamedSearch(const std::vector<std::string>& words, std::string_view title);

  // The next piece of the text; false once nothing that follows can change the outcome.
  bool piece(std::string_view text);
  // The text has ended (no more pieces).
  void finish();

  bool matches() const { return missing_ == 0; }
  // The excerpt around the text's first hit; valid after finish() or once piece() said
  // false.
  std::optional<std::string> snippet() const;

 private:
  void note_words(std::string_view text);
  void extend_excerpt(std::string_view text, bool separator);
  void keep_before(std::string_view text, bool separator);
  bool done() const { return missing_ == 0 && excerpt_started_ && after_done_; }

  const std::vector<std::string>& words_;
  std::vector<bool> found_;
  size_t missing_ = 0;
  bool first_ = true;
  std::string lowered_;  // the piece being looked at, lower-cased

  // The last characters before the piece being read (at most the excerpt's lead), and
  // whether any text lies before them.
  std::string before_;
  bool before_cut_ = false;

  // The excerpt once the first hit is found: its lead (up to the hit), what follows the
  // hit so far, and whether the text goes on past it.
  bool excerpt_started_ = false;
  std::string lead_;
  bool lead_cut_ = false;
  std::string after_;
  size_t after_chars_ = 0;
  bool after_done_ = false;
  bool after_more_ = false;
};

}  // namespace tw::import_sessions::detail
