#include "base/core/core.h"
#include "drivers/codex/codex.h"
#include "fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto text = tw::fuzz::as_text(data, size);
  try {
    tw::codex::parse_codex_model_catalog(text);
  } catch (const tw::AppError&) {
  }
  tw::codex::catalog_template_from_json(text);
  return 0;
}
