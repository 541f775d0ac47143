// provider_lookup: a stored model reference ("provider:<id>:<model>" or a plain model).
#include "drivers/launch/provider_lookup.h"
#include "fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto text = tw::fuzz::as_text(data, size);
  tw::provider_lookup::is_blank(text);
  auto [id, model] = tw::provider_lookup::parse_provider_model_ref(text);
  if (id) {
    TW_FUZZ_CHECK(!id->empty() && id->find(':') == std::string::npos, "a provider id that is empty or holds ':'");
    TW_FUZZ_CHECK("provider:" + *id + ":" + model == text, "a provider reference does not spell its parts");
  } else {
    TW_FUZZ_CHECK(model == text, "a plain model reference changed");
  }
  return 0;
}
