#include "drivers/codex/memory_family.h"

namespace tw::codex {

namespace fs = std::filesystem;

fs::path agents_file(const fs::path& dir) {
  fs::path over = dir / "AGENTS.override.md";
  return memory::is_memory_file(over) ? over : dir / "AGENTS.md";
}

memory::MemoryFamily memory_family() {
  memory::MemoryFamily f;
  f.user_primary = [](const memory::MemoryHomes& h) { return agents_file(h.at(store::CliKind::kCodex)); };
  f.project_primary = [](const fs::path& root) { return agents_file(root); };
  return f;
}

}  // namespace tw::codex
