// claude::read_claude_managed_settings on a managed-settings.json holding the input.
#include <nlohmann/json.hpp>

#include "base/core/core.h"
#include "drivers/claude/claude.h"
#include "fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto path = tw::fuzz::scratch_dir() / "managed-settings.json";
  tw::fuzz::write_file(path, tw::fuzz::as_text(data, size));
  try {
    tw::claude::read_claude_managed_settings({tw::fuzz::scratch_dir() / "missing.json", path});
  } catch (const tw::AppError&) {
  }
  return 0;
}
