// DeepSeek Harness's palette through the palette service: a task whose preset cannot be
// found is listed without one.
#include "drivers/dsh/palette_family.h"

#include <gtest/gtest.h>

#include "agent_config/palette/palette_test_util.h"
#include "base/core/core.h"

namespace tw::presets {
namespace {

using namespace palette;

TEST(DshPalette, PresetFailureIsIgnored) {
  PaletteState state;
  test_util::PaletteRunner runner;
  std::optional<std::string> seen_preset = "unset";
  state.sources.families[store::CliKind::kDsh] = make_palette(
      [](int64_t) -> std::optional<std::string> { throw AppError::not_found("task 9"); },
      [&](const std::optional<fs::path>&, const std::optional<std::string>& preset) {
        seen_preset = preset;
        return std::vector<PaletteEntry>{};
      });
  PaletteRequest r;
  r.cli = store::CliKind::kDsh;
  r.task_id = 9;
  EXPECT_TRUE(runner.run(state, r).empty());
  EXPECT_EQ(seen_preset, std::nullopt);
}

}  // namespace
}  // namespace tw::presets
