// dsh: one event of `dsh web`'s stream (the JSON payload) mapped to task actions.
#include <nlohmann/json.hpp>

#include "drivers/dsh/dsh.h"
#include "fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto v = nlohmann::json::parse(tw::fuzz::as_text(data, size), nullptr, false);
  if (v.is_discarded()) return 0;
  tw::dsh::DshRoutes routes;
  tw::dsh::map_dsh_event(routes, "tw-1", v);
  return 0;
}
