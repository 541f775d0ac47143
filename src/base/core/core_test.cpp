#include "base/core/core.h"

#include <gtest/gtest.h>

namespace tw {
namespace {

TEST(AppError, DisplayTexts) {
  struct Case {
    AppError err;
    std::string display;
    std::string diagnostic;
  };
  const Case cases[] = {
      {AppError::not_found(""), "not found: ", "NotFound(\"\")"},
      {AppError::not_found("task 3"), "not found: task 3", "NotFound(\"task 3\")"},
      {AppError::invalid("x"), "invalid input: x", "Invalid(\"x\")"},
      {AppError::io("disk full"), "io error: disk full", "Io(\"disk full\")"},
      {AppError::internal("home_dir unavailable"), "internal: home_dir unavailable",
       "Internal(\"home_dir unavailable\")"},
      {AppError::git_not_found(), "git executable not found", "GitNotFound"},
      {AppError::git_command("fatal"), "git command failed: fatal", "GitCommand(\"fatal\")"},
      {AppError::not_git_repo(), "not a git repository", "NotGitRepo"},
      {AppError::binary_file("a.png"), "binary file: a.png", "BinaryFile(\"a.png\")"},
      {AppError::index_out_of_range("7"), "index out of range: 7", "IndexOutOfRange(\"7\")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.display);
    EXPECT_EQ(c.err.what(), c.display);
    EXPECT_EQ(c.err.diagnostic(), c.diagnostic);
  }
}

TEST(AppError, CliNotFoundSentence) {
  auto err = AppError::cli_not_found("qodercli", "PATH", "Qoder CLI");
  EXPECT_STREQ(err.what(),
               "未找到可执行文件 qodercli(已搜索:PATH)。请确认已安装 Qoder CLI,或在 设置 → 常规 "
               "中指定 CLI 命令或路径。");
  EXPECT_EQ(err.kind(), AppError::Kind::kCliNotFound);
}

TEST(MaskSecret, NeverShowsShortSecretsAndKeepsEndsOfLongOnes) {
  EXPECT_EQ(mask_secret("short"), "***");
  EXPECT_EQ(mask_secret("sk-1234567890abcd"), "sk-1…abcd");
}

TEST(Utf8, ValidityAndLossyReplacementCountMaximalSubparts) {
  struct Case {
    const char* name;
    std::string in;
    bool valid;
    std::string lossy;
  };
  const std::string R = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"ascii", "plain", true, "plain"},
      {"two three four bytes", "\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80", true,
       "\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80"},
      {"lone continuation", "a\x80" "b", false, "a" + R + "b"},
      {"truncated three-byte at the end is one replacement", "a\xE4\xB8", false, "a" + R},
      {"truncated four-byte before ascii", "\xF0\x9F\x98z", false, R + "z"},
      {"overlong two-byte", "\xC0\xAF", false, R + R},
      {"overlong three-byte", "\xE0\x80\xAF", false, R + R + R},
      {"surrogate", "\xED\xA0\x80", false, R + R + R},
      {"past U+10FFFF", "\xF4\x90\x80\x80", false, R + R + R + R},
      {"highest code point", "\xF4\x8F\xBF\xBF", true, "\xF4\x8F\xBF\xBF"},
      {"bytes never used", "\xFE\xFF", false, R + R},
      {"empty", "", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_valid_utf8(c.in), c.valid);
    EXPECT_EQ(lossy_utf8(c.in), c.lossy);
  }
}

TEST(Utf8, BlankMeansUnicodeWhiteSpaceOnly) {
  struct Case {
    const char* name;
    std::string text;
    bool blank;
  };
  const Case cases[] = {
      {"empty", "", true},
      {"ASCII spaces, tabs and a form feed", " \t\f\r\v", true},
      {"ideographic space", "\u3000", true},
      {"no-break space, line separator, narrow no-break space", "\u00a0\u2028\u202f", true},
      {"next line (U+0085)", "\u0085", true},
      {"zero width space is not white space", "\u200b", false},
      {"a letter among spaces", " \u3000x ", false},
      {"an invalid byte", " \xff ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_unicode_blank(c.text), c.blank);
  }
}

}  // namespace
}  // namespace tw
