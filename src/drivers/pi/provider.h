// A TarnWheel model provider as Pi sees it: the launch configuration the bridge registers
// and the entry in Pi's models.json.
#pragma once

#include <filesystem>
#include <string>

#include "store/providers.h"

namespace tw::pi {

// A provider as the bridge registers it in Pi.
struct PiProviderLaunch {
  std::string id;
  std::string registration_json;  // the bridge's TARNWHEL_PI_PROVIDER_JSON (no key in it)
  std::string api_key;
  std::string api_kind;  // "openai-completions", "openai-responses" or "anthropic-messages"
  std::string base_url;
  bool operator==(const PiProviderLaunch&) const = default;
};

// A provider row and one of its models as a Pi launch; AppError::invalid with the
// user-facing reason when Pi cannot use them (OAuth, disabled, no key, unknown model, no
// API address).
PiProviderLaunch pi_provider_launch_config(const store::ModelProvider& provider, const std::string& model);
// Puts the provider into Pi's models.json under the file's edit lock, keeping every other
// provider and key; a file that does not parse is left alone (logged).
void pi_models_json(const PiProviderLaunch& launch, const std::filesystem::path& path);

}  // namespace tw::pi
