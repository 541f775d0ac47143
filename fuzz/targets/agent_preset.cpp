// presets::read_agent_preset on a preset folder whose preset.yml holds the input.
#include "base/core/core.h"
#include "drivers/dsh/presets.h"
#include "fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto dir = [] {
    auto d = tw::fuzz::scratch_dir() / "preset";
    std::filesystem::create_directories(d);
    tw::fuzz::write_file(d / "agent.cordis.yml", "name: x\n");
    return d;
  }();
  tw::fuzz::write_file(dir / "preset.yml", tw::fuzz::as_text(data, size));
  tw::presets::read_agent_preset(dir, "user");
  return 0;
}
