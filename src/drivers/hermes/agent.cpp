// Hermes' set-up: its agent registered on the ACP driver, with what the Hermes room lends
// the driver.
#include "drivers/hermes/hermes.h"

namespace tw::hermes {

void install(dispatch::App& app) {
  acp::AcpFamilyServices lent;
  lent.ready = [] { return hermes_provider_configured(); };
  // Hermes takes a provider's model from config.yaml, never from its environment.
  lent.launch_env = [](const std::vector<store::ModelProvider>& providers, const std::optional<std::string>& model,
                       const std::optional<std::string>&, int64_t) {
    check_hermes_launch_model(providers, model);
    return std::vector<std::pair<std::string, std::string>>{};
  };
  lent.write_model_block = [](const store::ModelProvider& provider, const std::string& model) {
    hermes_write_model_block(provider, model);
  };
  acp::install_family(app, acp::AcpFamily::kHermes, std::make_shared<HermesAgent>(), std::move(lent));
}

}  // namespace tw::hermes
