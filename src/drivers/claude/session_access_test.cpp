#include <gtest/gtest.h>

#include "drivers/claude/claude.h"

namespace tw::claude {
namespace {

TEST(SessionAccess, TranscriptTitles) {
  struct Case {
    std::string name, transcript, want;
  };
  std::vector<Case> cases = {
      {"latest non-blank ai-title",
       R"({"type":"ai-title","aiTitle":" First "})" "\n" R"({"type":"ai-title","aiTitle":"Second"})" "\n"
       R"({"type":"ai-title","aiTitle":"   "})" "\n",
       "Second"},
      {"first real user line",
       R"({"type":"user","isSidechain":true,"message":{"content":"side"}})" "\n"
       R"({"type":"user","origin":{"kind":"task-notification"},"message":{"content":"note"}})" "\n"
       "not json\n"
       R"({"type":"user","message":{"content":[{"type":"text","text":"[Request interrupted by user]"}]}})" "\n"
       R"({"type":"user","message":{"content":[{"type":"text","text":"Real question"}]}})" "\n",
       "Real question"},
      {"slash command arguments",
       R"({"type":"user","message":{"content":"<command-message>x</command-message><command-name>/review</command-name><command-args> pr 12 </command-args>"}})",
       "pr 12"},
      {"slash command name gets its slash",
       R"({"type":"user","message":{"content":"<command-message>x</command-message><command-name>review</command-name>"}})",
       "/review"},
      {"nothing usable", R"({"type":"assistant","message":{"content":"hi"}})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(transcript_title(c.transcript), c.want);
  }
}

}  // namespace
}  // namespace tw::claude
