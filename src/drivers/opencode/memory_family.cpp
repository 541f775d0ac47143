#include "drivers/opencode/memory_family.h"

#include <cstdlib>

#include "agent_config/memory/places.h"
#include "base/text/text.h"

namespace tw::opencode {

std::filesystem::path user_config_dir() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg && !helpers::trim_unicode(xdg).empty()) return std::filesystem::path(xdg) / "opencode";
  return memory::memory_home_folder(".config") / "opencode";
}

}  // namespace tw::opencode
