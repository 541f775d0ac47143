// deep_search: the first line is the query, split into terms as the search does; the rest
// is one message's text, matched against the terms with its snippet cut around the match,
// which stays inside the text.
#include "features/deep_search/deep_search.h"
#include "fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto [query, text] = tw::fuzz::cut(tw::fuzz::as_text(data, size), "\n");
  auto terms = tw::deep_search::split_terms(query);
  for (const auto& t : terms) TW_FUZZ_CHECK(!t.empty(), "an empty term");
  tw::deep_search::choose_needle(terms);
  if (auto m = tw::deep_search::match_all_terms(text, terms)) {
    TW_FUZZ_CHECK(m->first <= text.size() && m->second <= text.size() - m->first, "a match outside the text");
    tw::deep_search::snippet_around(text, m->first, m->second);
  }
  std::vector<tw::session::HistoryEntry> lines{tw::session::hist::User{std::string(text), {}, {}, {}},
                                               tw::session::hist::Assistant{std::string(text), std::string("sub")},
                                               tw::session::hist::Thinking{std::string(text), {}, {}, {}}};
  tw::deep_search::match_session_messages(lines, terms);
  return 0;
}
