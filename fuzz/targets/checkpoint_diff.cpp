#include "base/core/core.h"
#include "fuzz/fuzz.h"
#include "git/checkpoint.h"

// The --numstat -z output, a line "\x01", then the --name-status -z output.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto [numstat, name_status] = tw::fuzz::cut(tw::fuzz::as_text(data, size), "\n\x01\n");
  try {
    tw::git::parse_checkpoint_diff(numstat, name_status);
  } catch (const tw::AppError&) {
  }
  return 0;
}
