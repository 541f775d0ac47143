// The palette watcher's event filter.
#include <gtest/gtest.h>

#include "agent_config/palette/palette.h"

namespace tw::palette {
namespace {

using Kind = platform::FsEvent::Kind;

TEST(IsCommandFileChange, Filter) {
  struct Case {
    const char* name;
    Kind kind;
    const char* path;
    bool want;
  };
  const Case cases[] = {
      {"md created", Kind::kCreate, "/h/.claude/commands/a.md", true},
      {"md upper-case", Kind::kModify, "/h/.claude/commands/A.MD", true},
      {"md removed", Kind::kRemove, "/p/.claude/commands/x.Md", true},
      {"txt", Kind::kModify, "/h/.claude/commands/a.txt", false},
      {"jsonl transcript", Kind::kModify, "/h/.claude/projects/x/s.jsonl", false},
      {"js in workflows", Kind::kModify, "/h/.claude/workflows/w.js", true},
      {"js deep below Workflows", Kind::kCreate, "/h/.claude/WorkFlows/a/b/w.JS", true},
      {"js elsewhere", Kind::kModify, "/h/.claude/commands/w.js", false},
      {"js in a folder named workflows2", Kind::kModify, "/h/.claude/workflows2/w.js", false},
      {"overflow is not a file change", Kind::kOverflow, "/h/.claude/a.md", false},
      {"no extension", Kind::kModify, "/h/.claude/commands/md", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_command_file_change(platform::FsEvent{c.kind, c.path, false}), c.want);
  }
}

}  // namespace
}  // namespace tw::palette
