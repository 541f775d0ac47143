// import_sessions: the first line is the query, split into words as the search does;
// the rest is the text searched.
#include "features/import_sessions/import_sessions.h"
#include "fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto [query, text] = tw::fuzz::cut(tw::fuzz::as_text(data, size), "\n");
  auto words = tw::import_sessions::query_tokens(query);
  tw::import_sessions::query_snippet(text, words);
  return 0;
}
