// acp: the lines of one agent's stdout through the router, in order, with the state one
// reader loop keeps; the first byte picks the agent family's profile.
#include <memory>

#include "drivers/acp/acp.h"
#include "drivers/hermes/hermes.h"
#include "drivers/kimi/kimi.h"
#include "fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto kimi = tw::kimi::kimi_profile({});
  static const auto hermes = tw::hermes::hermes_profile();
  const auto& profile = size > 0 && (data[0] & 1) ? *hermes : *kimi;
  auto prompt = std::make_shared<tw::acp::PromptIdCell>();
  prompt->id = 3;
  tw::acp::AcpRouterState state(prompt, profile);
  for (auto line : tw::fuzz::lines(tw::fuzz::as_text(data, size))) tw::acp::route_acp_message(state, line);
  return 0;
}
