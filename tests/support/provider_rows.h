// A provider row as the launch tests need one: enabled with a key and an Anthropic base
// URL unless told otherwise.
#pragma once

#include <string>
#include <utility>

#include "store/providers.h"

namespace tw::testkit {

inline store::ModelProvider provider_row(std::string id, bool enabled = true, std::string key = "sk-1",
                                         std::string base = "https://p.example") {
  store::ModelProvider p;
  p.id = std::move(id);
  p.enabled = enabled;
  p.api_key = std::move(key);
  p.anthropic_base_url = std::move(base);
  return p;
}

}  // namespace tw::testkit
