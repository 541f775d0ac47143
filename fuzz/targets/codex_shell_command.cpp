// codex: the shell command classifiers applied to a command line the agent ran.
#include "drivers/codex/codex.h"
#include "fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto text = tw::fuzz::as_text(data, size);
  tw::codex::classify_read_command(text);
  tw::codex::unwrap_shell_wrapper(text);
  tw::codex::detect_script_runner(text);
  return 0;
}
