// The search words looked for in a session's files while they are read, one bounded
// window of bytes at a time, so that a session of any size, and a line of any length, is
// searched in the memory of one window. Private to this room.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tw::import_sessions::detail {

// An excerpt reaches this many characters back from its hit and this many on from it.
constexpr size_t kSnippetLead = 60;
constexpr size_t kSnippetTrail = 140;
// Bytes read from a file at a time.
constexpr size_t kWindowBytes = 256 << 10;

// How one word is looked for in bytes that are not lower-cased. Only a few characters
// outside ASCII lower-case to something that holds one of the word's characters (a
// capital of the word's letters, the Kelvin sign for "k", "İ" for "i"); they are the
// word's triggers. Where none stands, an ASCII word is found by the case-folding literal
// searcher on the bytes as they are, and any other word is not there. Only a window
// where a trigger stands is lower-cased to be searched.
struct WordPlan {
  std::string word;  // lower-cased
  bool ascii = false;
  bool sigma = false;  // holds a small sigma, which a capital one gives only out of context
  std::vector<std::string> triggers;  // UTF-8 of characters outside ASCII
};
WordPlan plan_word(const std::string& word);

// What session_matches_query and query_snippet give for the title and the whole text,
// the text being the readable files' bytes joined by line feeds. A word holds no white
// space, so none spans a line feed. `words` must outlive this.
class StreamedSearch {
 public:
  StreamedSearch(const std::vector<std::string>& words, std::string_view title, size_t window = kWindowBytes);

  // Reads the next file of the text. A file is part of the text only when it is a regular
  // file that reads through and is UTF-8 throughout: what it gave is taken back otherwise.
  void file(const std::filesystem::path& path);
  // Nothing that follows can change the outcome.
  bool done() const { return s_.missing == 0 && s_.excerpt_started && s_.after_done; }
  // The text has ended (no more files).
  void finish();

  bool matches() const { return s_.missing == 0; }
  // Which words were found (in the title or the text).
  const std::vector<bool>& found() const { return s_.found; }
  // The excerpt around the text's first hit; valid after finish() or once done().
  std::optional<std::string> snippet() const;

 private:
  // Everything a file changes, kept to be put back when the file turns out not to count.
  struct State {
    std::vector<bool> found;
    size_t missing = 0;
    bool started = false;  // some file is part of the text
    // The last characters before the window being read (at most the excerpt's lead), and
    // whether any text lies before them.
    std::string before;
    bool before_cut = false;
    // The excerpt once the first hit is found: its lead (up to the hit), what follows the
    // hit so far, and whether the text goes on past it.
    bool excerpt_started = false;
    std::string lead;
    bool lead_cut = false;
    std::string after;
    size_t after_chars = 0;
    bool after_done = false;
    bool after_more = false;
  };
  // A window of the text, its bytes from `fresh` on not seen in the one before; the next
  // window begins at `next` (a hit that begins there or later is taken from it, whole).
  void window(std::string_view text, size_t fresh, size_t next);
  void start_excerpt(std::string_view text, size_t hit);
  void extend_excerpt(std::string_view text);
  void keep_before(std::string_view text);

  std::vector<WordPlan> plans_;
  size_t window_;
  size_t reach_;  // how far back from a window's end a break is looked for
  size_t overlap_ = 0;  // bytes a hit can span at most
  State s_;
};

}  // namespace tw::import_sessions::detail
