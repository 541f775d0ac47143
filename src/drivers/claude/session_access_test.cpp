#include <gtest/gtest.h>

#include <fstream>

#include "drivers/claude/claude.h"
#include "support/testkit.h"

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

// A line past the cap is read for its title only as far as the cap: the title is then the
// start of the one the whole line gives, and a bad byte anywhere still means no title.
TEST(SessionAccess, TranscriptFileTitlesOfLongLines) {
  const size_t big = 3u << 20;
  auto prompt = [](const std::string& content) {
    return R"({"parentUuid":null,"isSidechain":false,"type":"user","message":{"role":"user","content":")" + content +
           R"("},"uuid":"u"})" "\n";
  };
  auto repeat = [&](const std::string& piece) {
    std::string out;
    while (out.size() < big) out += piece;
    return out;
  };
  const std::string question = R"({"type":"user","message":{"content":[{"type":"text","text":"Real question"}]}})" "\n";
  const std::string tool_result =
      R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t","content":")" + repeat("line\\n") +
      R"("}]}})" "\n";
  struct Case {
    std::string name, transcript;
    bool whole;  // the title is the one the whole text gives (else its start)
  };
  const std::vector<Case> cases = {
      {"a pasted file as the first prompt", prompt("Fix the parser " + repeat("int x = 1;\\n")), false},
      {"cut inside escapes", prompt(repeat("\\u00e9\\\"")), false},
      {"cut inside a surrogate pair", prompt(repeat("\\ud83d\\ude00")), false},
      {"cut inside a character", prompt(repeat("中文")), false},
      {"a long tool result before the prompt", tool_result + question, true},
      {"an AI title after a long line", prompt(repeat("y")) + R"({"type":"ai-title","aiTitle":"Second"})" "\n", true},
  };
  testkit::TempDir tmp("tw-claude-title");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = tmp / "t.jsonl";
    std::ofstream(file, std::ios::binary | std::ios::trunc) << c.transcript;
    const std::string whole = transcript_title(c.transcript);
    auto got = transcript_file_title(file);
    ASSERT_TRUE(got);
    if (c.whole) {
      EXPECT_EQ(*got, whole);
    } else {
      EXPECT_GT(got->size(), 1000u);
      EXPECT_TRUE(whole.starts_with(*got));
    }
  }
  const fs::path bad = tmp / "bad.jsonl";
  std::string text = prompt(repeat("z"));
  text.insert(text.size() - 100, "\xff");
  std::ofstream(bad, std::ios::binary) << text;
  EXPECT_EQ(transcript_file_title(bad), std::nullopt);
}

}  // namespace
}  // namespace tw::claude
