#include "drivers/driver/subscription_usage.h"
#include "store/providers.h"

#include <cstdlib>

namespace tw::driver {

std::optional<double> usage_number(std::string_view text) {
  std::string t = store::trim_unicode(text);
  if (t.empty()) return std::nullopt;
  char* end = nullptr;
  double v = std::strtod(t.c_str(), &end);
  if (end != t.c_str() + t.size()) return std::nullopt;
  return v;
}

int64_t usage_clock_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace tw::driver
