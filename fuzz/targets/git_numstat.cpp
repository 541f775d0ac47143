// git: the text of `git diff --numstat` read into changed files.
#include "fuzz/fuzz.h"
#include "git/review.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto text = tw::fuzz::as_text(data, size);
  for (const auto& c : tw::git::parse_numstat(text)) TW_FUZZ_CHECK(!c.path.empty(), "a change without a path");
  tw::git::parse_review_mode(text);
  return 0;
}
