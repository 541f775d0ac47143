// config_files::read_model_catalog_entry on any JSON value.
#include <nlohmann/json.hpp>

#include "base/config_files/config_files.h"
#include "base/core/core.h"
#include "fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto v = nlohmann::json::parse(tw::fuzz::as_text(data, size), nullptr, false);
  if (v.is_discarded()) return 0;
  try {
    tw::config_files::read_model_catalog_entry(v);
  } catch (const tw::AppError&) {
  }
  return 0;
}
