#include "drivers/codex/relay_settings.h"
#include "store/settings.h"

namespace tw::codex {

namespace {

// Whole seconds from 1 to 86400; anything else leaves `out` as it is.
void apply_seconds_setting(store::Conn& c, std::string_view key, std::chrono::seconds& out) {
  std::optional<std::string> v = store::get_setting(c, key);
  if (!v || v->empty() || v->size() > 5) return;
  long long n = 0;
  for (char ch : *v) {
    if (ch < '0' || ch > '9') return;
    n = n * 10 + (ch - '0');
  }
  if (n > 0 && n <= 86400) out = std::chrono::seconds(n);
}

}  // namespace

RelayOptions relay_options_from_settings(store::Conn& c, RelayOptions options) {
  apply_seconds_setting(c, kRelayConnectTimeoutSetting, options.connect_timeout);
  apply_seconds_setting(c, kRelaySilenceTimeoutSetting, options.silence_timeout);
  return options;
}

RelayOptions relay_options_from_store(const store::StoreHandle& store) {
  try {
    auto c = store.lock();
    return relay_options_from_settings(*c);
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace tw::codex
