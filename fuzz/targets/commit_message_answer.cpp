// commit_message: a model's answer cut down to the commit message between its tags.
#include "features/commit_message/commit_message.h"
#include "fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto text = tw::fuzz::as_text(data, size);
  auto msg = tw::commit_message::extract_commit_message(text);
  TW_FUZZ_CHECK(msg.size() <= text.size(), "a commit message longer than the answer");
  return 0;
}
