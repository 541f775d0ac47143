// acp: the lines of one agent's stdout through the router, in order, with the state one
// reader loop keeps; the first byte picks the agent family.
#include <memory>

#include "drivers/acp/acp.h"
#include "fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto family = size > 0 && (data[0] & 1) ? tw::acp::AcpFamily::kHermes : tw::acp::AcpFamily::kKimi;
  auto prompt = std::make_shared<tw::acp::PromptIdCell>();
  prompt->id = 3;
  tw::acp::AcpRouterState state(prompt, family);
  for (auto line : tw::fuzz::lines(tw::fuzz::as_text(data, size))) tw::acp::route_acp_message(state, line);
  return 0;
}
