#include "base/core/core.h"
#include "fuzz/fuzz.h"
#include "git/snapshot.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto text = tw::fuzz::as_text(data, size);
  tw::git::parse_branch_lines(text, false);
  tw::git::parse_branch_lines(text, true);
  return 0;
}
