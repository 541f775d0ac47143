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

// The file is read a few hundred kilobytes at a time: lines that span reads, and titles on
// either side of a read's end, give the title the whole text gives.
TEST(SessionAccess, TranscriptFileTitlesAcrossReads) {
  auto filler = [](size_t bytes, const char* eol) {
    std::string out;
    const std::string line =
        R"({"type":"assistant","message":{"content":")" + std::string(900, 'w') + R"("}})" + eol;
    while (out.size() < bytes) out += line;
    return out;
  };
  const std::string question = R"({"type":"user","message":{"content":"Real question"}})"
                               "\n";
  auto ai = [](const std::string& t) {
    return R"({"type":"ai-title","aiTitle":")" + t +
           R"("})"
           "\n";
  };
  const std::string long_prompt = R"({"type":"user","message":{"content":")" +
                                  std::string(700 << 10, 'p') +
                                  R"( end"}})"
                                  "\n";
  struct Case {
    std::string name, transcript;
  };
  const std::vector<Case> cases = {
      {"AI titles before and after many reads", question + filler(300 << 10, "\n") + ai("First") +
                                                    filler(600 << 10, "\n") + ai("Last") +
                                                    filler(300 << 10, "\n")},
      {"the last AI title ends the file without a line feed",
       question + filler(600 << 10, "\n") + R"({"type":"ai-title","aiTitle":"End"})"},
      {"CR LF lines", question + filler(400 << 10, "\r\n") +
                          R"({"type":"ai-title","aiTitle":"Crlf"})"
                          "\r\n" +
                          filler(100 << 10, "\r\n")},
      {"a prompt longer than one read", long_prompt + filler(200 << 10, "\n")},
      {"an escaped AI title in a later read", question + filler(500 << 10, "\n") +
                                                  R"({"type":"\u0061i-title","aiTitle":"Escaped"})"
                                                  "\n"},
  };
  testkit::TempDir tmp("tw-claude-title-reads");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = tmp / "t.jsonl";
    std::ofstream(file, std::ios::binary | std::ios::trunc) << c.transcript;
    EXPECT_EQ(transcript_file_title(file), transcript_title(c.transcript));
    EXPECT_NE(transcript_title(c.transcript), "");
  }
  // A bad byte in a line that spans reads, and one in the last read.
  for (size_t at : {size_t{(256 << 10) + 5}, long_prompt.size() - 3}) {
    std::string text = long_prompt;
    text[at] = '\xff';
    const fs::path bad = tmp / "bad.jsonl";
    std::ofstream(bad, std::ios::binary | std::ios::trunc) << text;
    EXPECT_EQ(transcript_file_title(bad), std::nullopt);
  }
}

}  // namespace
}  // namespace tw::claude
