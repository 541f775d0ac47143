// acp: `session/update` payloads (one JSON value a line) mapped to display events with the
// state one reader loop keeps, as the main agent and as a subagent.
#include <nlohmann/json.hpp>

#include "drivers/acp/acp.h"
#include "drivers/hermes/hermes.h"
#include "drivers/kimi/kimi.h"
#include "fuzz/fuzz.h"

// The first byte picks the agent family's profile.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto kimi = tw::kimi::kimi_profile({});
  static const auto hermes = tw::hermes::hermes_profile();
  tw::acp::AcpUpdateState state(size > 0 && (data[0] & 1) ? hermes.get() : kimi.get());
  int n = 0;
  for (auto line : tw::fuzz::lines(tw::fuzz::as_text(data, size))) {
    auto update = nlohmann::json::parse(line, nullptr, false);
    if (update.is_discarded()) continue;
    std::optional<std::string> agent;
    if (++n % 2 == 0) agent = "agent-1";
    tw::acp::map_acp_session_update(state, update, agent);
    tw::acp::acp_first_content_text(update);
  }
  return 0;
}
