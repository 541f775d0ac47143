#include "base/core/core.h"
#include "fuzz/fuzz.h"
#include "git/snapshot.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tw::git::parse_worktree_list(tw::fuzz::as_text(data, size));
  return 0;
}
