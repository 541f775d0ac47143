// oauth_login: the body of Codex's rate-limit answer (any JSON) read into usage windows.
#include <nlohmann/json.hpp>

#include "drivers/codex/subscription_usage.h"
#include "features/providers/oauth_login/oauth_login.h"
#include "fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto body = nlohmann::json::parse(tw::fuzz::as_text(data, size), nullptr, false);
  if (body.is_discarded()) return 0;
  constexpr int64_t kNow = 1766000000000;  // a fixed clock keeps runs repeatable
  auto usage = tw::codex::parse_codex_rate_limits(body, kNow);
  tw::oauth_login::oauth_usage_to_json(usage).dump();
  if (body.is_object()) {
    for (auto& [k, v] : body.items()) tw::codex::codex_usage_window(v, kNow);
  }
  return 0;
}
