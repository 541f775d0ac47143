// The front matter of SKILL.md files as the Codex, Kimi and dsh readers take it.
#include "drivers/codex/skills.h"
#include "drivers/dsh/presets.h"
#include "drivers/kimi/skills_palette.h"
#include "fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto text = tw::fuzz::as_text(data, size);
  TW_FUZZ_CHECK(!tw::codex::codex_skill_name(text, "folder").empty(), "a Codex skill without a name");
  tw::kimi::kimi_skill_frontmatter_name(std::string(text));
  if (auto f = tw::presets::read_dsh_skill_front_matter(text)) {
    TW_FUZZ_CHECK(!f->name.empty() && !f->description.empty(), "a dsh skill without name or description");
  }
  return 0;
}
