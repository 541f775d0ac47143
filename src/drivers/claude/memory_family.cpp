#include "drivers/claude/memory_family.h"

namespace tw::claude {

namespace fs = std::filesystem;

fs::path memory_home() { return memory::memory_home_folder(".claude"); }

fs::path qoder_memory_home() { return memory::memory_home_folder(".qoder"); }

memory::MemoryFamily memory_family() {
  memory::MemoryFamily f;
  auto home = [](const memory::MemoryHomes& h) { return h.at(store::CliKind::kClaude); };
  f.user_primary = [home](const memory::MemoryHomes& h) { return home(h) / "CLAUDE.md"; };
  f.project_primary = [](const fs::path& root) {
    if (memory::is_memory_file(root / "CLAUDE.md")) return root / "CLAUDE.md";
    if (memory::is_memory_file(root / ".claude" / "CLAUDE.md")) return root / ".claude" / "CLAUDE.md";
    return root / "CLAUDE.md";
  };
  f.listed_topic_home = home;
  f.topic_dir = ".claude";
  return f;
}

memory::MemoryFamily qoder_memory_family() {
  return memory::agents_md_memory_family([](const memory::MemoryHomes& h) { return h.at(store::CliKind::kQoder); },
                                         ".qoder");
}

}  // namespace tw::claude
