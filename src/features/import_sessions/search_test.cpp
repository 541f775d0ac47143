// The search over session files read a line at a time against the rules applied to the
// whole text at once (session_matches_query and query_snippet over the readable files
// joined by line feeds): written cases at the excerpt's edges, then many random ones.
#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "features/import_sessions/import_sessions.h"
#include "features/import_sessions/search.h"
#include "support/testkit.h"

namespace tw::import_sessions {
namespace {

struct Expected {
  bool matches = false;
  std::optional<std::string> snippet;
};

class StreamedSearchTest : public ::testing::Test {
 protected:
  // The files hold the texts; a text of std::nullopt is a file that is not there.
  std::vector<fs::path> files(const std::vector<std::optional<std::string>>& texts) {
    std::vector<fs::path> out;
    for (const auto& t : texts) {
      fs::path p = tmp_ / ("f" + std::to_string(next_++));
      if (t) std::ofstream(p, std::ios::binary) << *t;
      out.push_back(p);
    }
    return out;
  }

  static Expected whole(const std::string& title, const std::vector<std::optional<std::string>>& texts,
                        const std::vector<std::string>& words) {
    std::string joined;
    bool any = false;
    for (const auto& t : texts) {
      if (!t || !is_valid_utf8(*t)) continue;
      if (any) joined += '\n';
      joined += *t;
      any = true;
    }
    return {session_matches_query(title, std::string_view(joined), words), query_snippet(joined, words)};
  }

  std::optional<Expected> streamed(const std::string& title, const std::vector<std::optional<std::string>>& texts,
                                   const std::vector<std::string>& words) {
    driver::OutsideSession o;
    o.session_id = "s";
    o.title = title;
    o.text_files = files(texts);
    auto listed = importable_sessions(store::CliKind::kClaude, {o}, words);
    if (listed.empty()) return Expected{false, std::nullopt};
    return Expected{true, listed[0].snippet};
  }

  void check(const std::string& title, const std::vector<std::optional<std::string>>& texts, const std::string& query) {
    auto words = query_tokens(query);
    Expected want = whole(title, texts, words);
    auto got = streamed(title, texts, words);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->matches, want.matches);
    if (want.matches) {
      EXPECT_EQ(got->snippet, want.snippet);
    }
  }

  // The same search read in windows of `window` bytes, so that cuts fall everywhere.
  Expected windowed(const std::string& title, const std::vector<std::optional<std::string>>& texts,
                    const std::vector<std::string>& words, size_t window) {
    detail::StreamedSearch search(words, title, window);
    for (const auto& f : files(texts)) {
      if (search.done()) break;
      search.file(f);
    }
    search.finish();
    return {search.matches(), search.matches() ? search.snippet() : std::nullopt};
  }

  void check_windows(const std::string& title, const std::vector<std::optional<std::string>>& texts,
                     const std::string& query, const std::vector<size_t>& windows) {
    auto words = query_tokens(query);
    Expected want = whole(title, texts, words);
    for (size_t w : windows) {
      SCOPED_TRACE("window " + std::to_string(w));
      Expected got = windowed(title, texts, words, w);
      EXPECT_EQ(got.matches, want.matches);
      if (want.matches) {
        EXPECT_EQ(got.snippet, want.snippet);
      }
    }
  }

  testkit::TempDir tmp_{"tw-import-search"};
  int next_ = 0;
};

TEST_F(StreamedSearchTest, ExcerptEdgesAcrossLinesAndFiles) {
  const std::string s60(60, 'a'), s61(61, 'a'), s139(139, 'b'), s140(140, 'b'), long_line(5000, 'x');
  struct Case {
    std::string name, title;
    std::vector<std::optional<std::string>> texts;
    std::string query;
  };
  const std::vector<Case> cases = {
      {"hit in the middle of a long line", "t", {long_line + " NEEDLE " + long_line}, "needle"},
      {"60 characters before the hit", "t", {s60 + "needle"}, "needle"},
      {"61 characters before the hit", "t", {s61 + "needle"}, "needle"},
      {"lead over lines and CR LF", "t", {"first\r\nsecond\r\n" + std::string(20, 'c') + " needle"}, "needle"},
      {"lead reaches into the file before", "t", {"tail of one", "needle at the start"}, "needle"},
      {"lead across an empty line", "t", {"x\n\n\nneedle"}, "needle"},
      {"trail ends with the text", "t", {"n" + s139}, "n"},
      {"trail one short of the text", "t", {"n" + s140}, "n"},
      {"trail ends at a line's end, more follows", "t", {"n" + s139 + "\nmore"}, "n"},
      {"trail ends at a line's end, an empty line follows", "t", {"n" + s139 + "\n"}, "n"},
      {"trail ends at a file's end, another file follows", "t", {"n" + s139, ""}, "n"},
      {"trail crosses files", "t", {"needle", "b", "c\nd"}, "needle"},
      {"first hit of any word", "t", {"zeta then alpha", "alpha"}, "alpha zeta"},
      {"earliest word in the line of the first hit", "t", {"..beta..alpha"}, "alpha beta"},
      {"a word only in the title", "Alpha", {"nothing here"}, "alpha"},
      {"one word in the title, one in the text", "Alpha", {"some beta here"}, "alpha beta"},
      {"a word missing", "t", {"alpha"}, "alpha beta"},
      {"no word spans a line feed", "t", {"foo\nbar"}, "foobar"},
      {"a file that is not UTF-8 is no part of the text", "t", {"bad \xff needle", "good needle"}, "needle"},
      {"a missing file", "t", {std::nullopt, "needle"}, "needle"},
      {"wide characters around the hit", "t", {std::string(70, 'x') + "中文Été NÉEDLE 中文" + std::string(200, 'y')}, "néedle"},
      {"empty texts", "t", {"", ""}, "t"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    check(c.title, c.texts, c.query);
  }
}

TEST_F(StreamedSearchTest, RandomTextsReadAsTheWholeTextReads) {
  std::mt19937 rng(81);
  const std::vector<std::string> pieces = {"a", "b", "ab", "A", "\n", "\r\n", " ", "é", "É", "中", "\t", "xy"};
  const std::vector<std::string> queries = {"ab", "b", "é ab", "中a", "xyz", "ba b"};
  for (int round = 0; round < 1500; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<std::optional<std::string>> texts;
    int nfiles = 1 + static_cast<int>(rng() % 3);
    for (int f = 0; f < nfiles; ++f) {
      std::string t;
      int n = static_cast<int>(rng() % 260);
      for (int i = 0; i < n; ++i) t += pieces[rng() % pieces.size()];
      texts.emplace_back(std::move(t));
    }
    check(round % 5 == 0 ? "ab title" : "t", texts, queries[rng() % queries.size()]);
  }
}

TEST_F(StreamedSearchTest, WindowCutsReadAsTheWholeTextReads) {
  const std::string xs(3000, 'x');
  std::string prose;
  for (int i = 0; i < 400; ++i) prose += "word, ";
  std::string cjk;
  for (int i = 0; i < 500; ++i) cjk += "中文";
  struct Case {
    std::string name;
    std::vector<std::optional<std::string>> texts;
    std::string query;
  };
  const std::vector<Case> cases = {
      {"a hit across a cut in a line without breaks", {xs + "NEEDLE" + xs}, "needle"},
      {"a hit across a cut between breaks", {prose + "Zanzibar-Quokka, " + prose}, "zanzibar-quokka"},
      {"a hit in the last bytes", {xs + "needlE"}, "needle"},
      {"a hit in the first bytes", {"Needle" + xs}, "needle"},
      {"the earlier of two words, the longer beginning first", {xs + "longneedle" + xs}, "needle longneedle"},
      {"ASCII case folded", {prose + "zAnZiBaR-qUoKkA"}, "ZANZIBAR-quokka"},
      {"capitals outside ASCII", {cjk + "ÄÖÜ Straße ÉTÉ" + cjk}, "äöü été straße"},
      {"a multibyte word across cuts", {cjk + "命中" + cjk}, "文命中中"},
      {"the Kelvin sign lower-cases to k", {xs + "\u212Aelvin" + xs}, "kelvin"},
      {"a dotted capital I lower-cases to i and a dot", {xs + "\u0130stanbul"}, "i"},
      {"a final capital sigma", {prose + "ΟΔΟΣ ΟΔΟΣ." + prose}, "οδος"},
      {"a capital sigma inside a word", {xs + "ΟΔΟΣΟΣ" + xs}, "οδοσος"},
      {"no hit", {xs, prose, cjk}, "needle"},
      {"a word in one file, the other in the next", {xs + "alpha", "beta" + xs}, "beta alpha"},
      {"a file not UTF-8 at its end is no part of the text", {"needle " + xs + "\xc3", "later needle"}, "needle"},
      {"a file not UTF-8 past a finished excerpt", {"needle " + std::string(200, 'z'), xs + "\xff"}, "needle"},
      {"a file not UTF-8 ahead of the one with the hit", {xs + "\xff needle", "fine needle"}, "needle"},
      {"a truncated character at a file's end", {cjk + "\xe4\xb8", "needle"}, "needle"},
      {"the lead reaches over a cut into the window before", {xs + std::string(100, 'b') + " needle"}, "needle"},
      {"the trail crosses cuts and files", {"needle " + std::string(100, 'q'), cjk}, "needle"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    check_windows("t", c.texts, c.query, {8, 16, 37, 64, 1000, detail::kWindowBytes});
  }
}

// What a search over a whole window at once, several words in one pass, could get wrong
// where lines and files begin and end.
TEST_F(StreamedSearchTest, WholeWindowSearchAtLineAndFileEdges) {
  const std::string xs(3000, 'x');
  struct Case {
    std::string name;
    std::vector<std::optional<std::string>> texts;
    std::string query;
  };
  const std::vector<Case> cases = {
      {"a word across a line feed is no hit", {xs + "zanzi\nbar" + xs}, "zanzibar"},
      {"a word across a CR LF is no hit", {"zanzi\r\nbar\r\n"}, "zanzibar"},
      {"a word across two files is no hit", {xs + "zanzi", "bar" + xs}, "zanzibar"},
      {"a hit at the file's first byte", {"zanzibar\n" + xs}, "zanzibar"},
      {"a hit at the file's last byte", {xs + "\nZANZIBAR"}, "zanzibar"},
      {"a one-byte word at the first and the last byte", {"q" + xs + "Q"}, "q"},
      {"a last line without a line feed", {"first line\nsecond line\nthe last Quokka"}, "quokka"},
      {"CR LF lines, the hit before a CR", {"one\r\ntwo Quokka\r\nthree\r\n"}, "quokka"},
      {"two words on lines of their own, the later listed first",
       {"alpha\r\n" + xs + "\r\nbeta"},
       "beta alpha"},
      {"one word found, the other across a line feed", {"alpha\nbe\nta"}, "alpha beta"},
      {"five words, one pass's worth and one more", {xs + "e5 d4 c3 b2 a1" + xs}, "a1 b2 c3 d4 e5"},
      {"a word inside another word", {xs + "zanzibar-quokka" + xs}, "quokka zanzibar-quokka"},
      {"capitals outside ASCII beside an ASCII word", {xs + "ÉTÉ quokka" + xs}, "été quokka"},
      {"a capital outside ASCII whose lower form is ASCII",
       {xs + "\u212Aelvin Quokka"},
       "kelvin quokka"},
      {"a word outside ASCII in a file with none of it", {xs + "plain ascii"}, "été"},
      {"a file not UTF-8 holding the only hit", {"the Quokka \xff", "nothing"}, "quokka"},
      {"a file not UTF-8 before the one with the hit", {"quokka \xc3(", xs + "Quokka"}, "quokka"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    check("t", c.texts, c.query);
    check_windows("t", c.texts, c.query, {8, 64, 1000, detail::kWindowBytes});
  }
}

TEST_F(StreamedSearchTest, RandomLongLinesInSmallWindows) {
  std::mt19937 rng(92);
  const std::vector<std::string> pieces = {"a", "b", "ab", "A", "B", "\n", " ", ",", ".", "é", "É", "中", "\u212A",
                                           "k", "\u0130", "i", "Σ", "σ", "ς", "x", "y", "xy"};
  const std::vector<std::string> queries = {"ab", "b", "é ab", "中a", "xyz", "ba b", "k", "i", "σ", "ς", "abab"};
  for (int round = 0; round < 600; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<std::optional<std::string>> texts;
    int nfiles = 1 + static_cast<int>(rng() % 3);
    for (int f = 0; f < nfiles; ++f) {
      std::string t;
      int n = static_cast<int>(rng() % 700);
      for (int i = 0; i < n; ++i) t += pieces[rng() % pieces.size()];
      if (rng() % 12 == 0) t.insert(rng() % (t.size() + 1), "\xff");
      texts.emplace_back(std::move(t));
    }
    const std::string& query = queries[rng() % queries.size()];
    SCOPED_TRACE("query " + query);
    check_windows("t", texts, query, {8 + rng() % 40});
  }
}

}  // namespace
}  // namespace tw::import_sessions
