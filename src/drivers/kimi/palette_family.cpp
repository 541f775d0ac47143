#include "drivers/kimi/palette_family.h"

#include "drivers/kimi/skills_palette.h"

namespace tw::kimi {

namespace {

class Palette final : public palette::FamilyPalette {
 public:
  std::vector<palette::PaletteEntry> commands(const palette::PaletteQuery& q) const override {
    return kimi_palette_commands(q.root);
  }
};

}  // namespace

std::shared_ptr<const palette::FamilyPalette> make_palette() { return std::make_shared<Palette>(); }

}  // namespace tw::kimi
