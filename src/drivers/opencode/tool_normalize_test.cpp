#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "drivers/opencode/opencode.h"

namespace tw::opencode {
namespace {

TEST(NormalizeOpencodeTool, NamesAndKeys) {
  struct Case {
    const char* name;
    const char* tool;
    Json input;
    const char* want_name;
    Json want_input;
  } cases[] = {
      {"edit keys", "edit", {{"filePath", "a.txt"}, {"oldString", "x"}, {"newString", "y"}, {"replaceAll", true}},
       "Edit", {{"file_path", "a.txt"}, {"new_string", "y"}, {"old_string", "x"}, {"replace_all", true}}},
      {"skill name", "skill", {{"name", "pdf"}}, "Skill", {{"skill", "pdf"}}},
      {"task keeps name", "task", {{"name", "x"}, {"prompt", "p"}}, "Task", {{"name", "x"}, {"prompt", "p"}}},
      {"mcp tool keeps name, renames key", "github_search", {{"filePath", "f"}}, "github_search", {{"file_path", "f"}}},
      {"capitalised stays", "Read", {{"filePath", "f"}}, "Read", {{"file_path", "f"}}},
      {"empty name", "", Json::object(), "", Json::object()},
      {"read", "read", {{"filePath", "f"}, {"offset", 3}}, "Read", {{"file_path", "f"}, {"offset", 3}}},
      {"write", "write", {{"filePath", "f"}, {"content", "c"}}, "Write", {{"content", "c"}, {"file_path", "f"}}},
      {"bash", "bash", {{"command", "ls"}}, "Bash", {{"command", "ls"}}},
      {"grep", "grep", {{"pattern", "p"}, {"path", "."}}, "Grep", {{"path", "."}, {"pattern", "p"}}},
      {"glob", "glob", {{"pattern", "*.c"}}, "Glob", {{"pattern", "*.c"}}},
      {"list", "list", {{"path", "."}}, "List", {{"path", "."}}},
      {"webfetch", "webfetch", {{"url", "u"}}, "WebFetch", {{"url", "u"}}},
      {"todowrite", "todowrite", {{"todos", Json::array()}}, "TodoWrite", {{"todos", Json::array()}}},
      {"nested keys kept", "edit", {{"opts", {{"filePath", "inner"}}}}, "Edit", {{"opts", {{"filePath", "inner"}}}}},
      // "filePath" sorts before "file_path" ('P' < '_'), so the snake-case member wins.
      {"collision: later key wins", "edit", {{"filePath", "camel"}, {"file_path", "snake"}}, "Edit",
       {{"file_path", "snake"}}},
      {"null input", "bash", Json(), "Bash", Json()},
      {"string input", "bash", Json("ls"), "Bash", Json("ls")},
      {"array input", "bash", Json::array({1, 2}), "Bash", Json::array({1, 2})},
      {"upper-case skill name key", "Skill", {{"name", "pdf"}}, "Skill", {{"name", "pdf"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [name, input] = normalize_opencode_tool(c.tool, c.input);
    EXPECT_EQ(name, c.want_name);
    EXPECT_EQ(input, c.want_input);
  }
}

TEST(ExtractTaggedText, Cases) {
  struct Case {
    const char* name;
    const char* text;
    const char* tag;
    std::optional<std::string> want;
  } cases[] = {
      {"plain", "<a>x</a>", "a", "x"},
      {"untrimmed", "<a>\n x \n</a>", "a", "\n x \n"},
      {"first pair", "<a>1</a><a>2</a>", "a", "1"},
      {"close before open ignored", "</a><a>z</a>", "a", "z"},
      {"attributes do not open", "<a x=1>y</a>", "a", std::nullopt},
      {"no close", "<a>x", "a", std::nullopt},
      {"no open", "x</a>", "a", std::nullopt},
      {"empty", "<a></a>", "a", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(extract_tagged_text(c.text, c.tag), c.want);
  }
}

TEST(CleanOpencodeReadOutput, Cases) {
  struct Case {
    const char* name;
    std::string output;
    std::string want;
  } cases[] = {
      {"file form",
       "<path>/w/a.txt</path>\n<type>file</type>\n<content>\n00001: first line\n00002: second\n\n(End of file - total 2 lines)\n</content>",
       "00001\tfirst line\n00002\tsecond"},
      {"colon in text", "<type>file</type><content>12: a: b\nx: y\n: y\n12:y\n7: \n</content>", "12\ta: b\n7\t"},
      {"crlf lines", "<type>file</type><content>1: a\r\n2: b\r\n</content>", "1\ta\n2\tb"},
      {"directory form", "<type>directory</type><entries>src/\n  (Showing 2 of 9 entries)\nREADME.md\n</entries>",
       "src/\nREADME.md"},
      {"directory keeps other lines verbatim", "<type>directory</type><entries>  a\n(showing entries)\n</entries>",
       "  a\n(showing entries)"},
      {"no type tag", "1: a\n2: b", "1: a\n2: b"},
      {"file without content tag", "<type>file</type>1: a", "<type>file</type>1: a"},
      {"directory without entries tag", "<type>directory</type>x", "<type>directory</type>x"},
      {"other type", "<type>image</type><content>1: a</content>", "<type>image</type><content>1: a</content>"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(clean_opencode_read_output(c.output), c.want);
  }
}

TEST(CleanOpencodeSkillOutput, Cases) {
  struct Case {
    const char* name;
    std::string output;
    std::string want;
  } cases[] = {
      {"with attributes", "<skill_content name=\"pdf\">\n  body\n</skill_content>", "body"},
      {"text around", "pre <skill_content>x</skill_content> post", "x"},
      {"unicode space trimmed", "<skill_content>\xE3\x80\x80inner\xC2\xA0</skill_content>", "inner"},
      {"no closing tag", "<skill_content>\nbody", "<skill_content>\nbody"},
      {"no opening tag", "body</skill_content>", "body</skill_content>"},
      {"opening never closed by >", "<skill_content", "<skill_content"},
      {"closing before opening", "</skill_content><skill_content>x", "</skill_content><skill_content>x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(clean_opencode_skill_output(c.output), c.want);
  }
}

TEST(OpencodeListingLines, Cases) {
  using Lines = std::vector<std::string>;
  struct Case {
    const char* name;
    std::string text;
    Lines want;
  } cases[] = {
      {"summary dropped", "a\n(Showing 3 of 10 entries)\nb", {"a", "b"}},
      {"indented summary dropped", "a\n \t(Showing 10 entries)\nb\n", {"a", "b"}},
      {"unicode-indented summary dropped", "\xE3\x80\x80(Showing entries)", {}},
      {"lower-case s kept", "(showing 3 entries)", {"(showing 3 entries)"}},
      {"capital E kept", "(Showing 3 Entries)", {"(Showing 3 Entries)"}},
      {"no entries word kept", "(Showing all)", {"(Showing all)"}},
      {"not at start kept", "x (Showing 3 entries)", {"x (Showing 3 entries)"}},
      {"crlf lines", "a\r\nb\r\n", {"a", "b"}},
      {"last line keeps its cr", "a\r\nb\r", {"a", "b\r"}},
      {"empty text", "", {}},
      {"only a summary", "(Showing 1 entries)\n", {}},
      {"blank line kept", "a\n\nb", {"a", "", "b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(opencode_listing_lines(c.text), c.want);
  }
}

}  // namespace
}  // namespace tw::opencode
