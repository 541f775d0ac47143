// deep_search: a query (first line) split into terms and matched against a text (the
// rest); the match and the snippet around it stay inside the text.
#include "deep_search/deep_search.h"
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
  return 0;
}
