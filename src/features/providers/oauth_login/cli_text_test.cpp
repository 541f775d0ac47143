#include <gtest/gtest.h>

#include "base/core/core.h"
#include "drivers/claude/login.h"
#include "drivers/codex/login.h"
#include "drivers/kimi/login.h"
#include "features/providers/oauth_login/oauth_login.h"

namespace tw::oauth_login {
namespace {

using Opt = std::optional<std::string>;

TEST(OAuthCliText, WordsOfAnArgumentText) {
  struct Case {
    const char* text;
    std::vector<std::string> words;
  };
  const Case cases[] = {
      {"-p /usage --output-format json", {"-p", "/usage", "--output-format", "json"}},
      {"  auth\tstatus\u3000--json \n", {"auth", "status", "--json"}},
      {"login --name \"two words\"", {"login", "--name", "\"two", "words\""}},
      {" \u00a0 ", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(split_cli_words(c.text), c.words);
  }
}

TEST(OAuthCliText, KindsAndNames) {
  EXPECT_EQ(oauth_cli_kind("qoder-oauth"), store::CliKind::kQoder);
  EXPECT_EQ(oauth_cli_display_name("claude-oauth"), "Claude Code");
  EXPECT_EQ(oauth_cli_display_name("kimi-oauth"), "Kimi Code");
  EXPECT_EQ(oauth_cli_display_name("Claude-oauth"), "CLI");
  try {
    oauth_cli_kind("deepseek");
    ADD_FAILURE();
  } catch (const AppError& e) {
    EXPECT_EQ(std::string(e.what()), "invalid input: 非 OAuth 原生供应商: deepseek");
  }
}

TEST(OAuthCliText, AnsiAndTails) {
  struct Strip {
    const char* name;
    std::string in, out;
  };
  const Strip strips[] = {
      {"colour and reset", "\x1b[1;32mok \x1b[0m", "ok "},
      {"lone escape between letters", "a\x1b" "b", "ab"},
      {"escape at the end", "ab\x1b", "ab"},
      {"open sequence eats the rest", "ab\x1b[12;3", "ab"},
      {"two escapes", "a\x1b\x1b[2Kb", "ab"},
      {"invalid utf-8 kept", "\xff\x1b[0m", "\xff"},
  };
  for (const auto& s : strips) {
    SCOPED_TRACE(s.name);
    EXPECT_EQ(strip_ansi_codes(s.in), s.out);
  }
  struct Tail {
    const char* name;
    std::string in;
    Opt tail, first;
  };
  const Tail tails[] = {
      {"five lines", "1\n2\n3\n4\n5\n", "3\n4\n5", "1"},
      {"blanks and colours between", "  \n\x1b[31merr one\x1b[0m\r\n\t\n two \n", "err one\ntwo", "\x1b[31merr one\x1b[0m"},
      {"no line end", "only", "only", "only"},
      {"blank only", " \n\u3000\n\n", std::nullopt, std::nullopt},
      {"empty", "", std::nullopt, std::nullopt},
  };
  for (const auto& t : tails) {
    SCOPED_TRACE(t.name);
    EXPECT_EQ(output_tail(t.in), t.tail);
    EXPECT_EQ(next_nonempty_line(t.in), t.first);
  }
}

TEST(OAuthCliText, DeviceUrls) {
  struct Case {
    const char* line;
    Opt url;
  };
  const Case cases[] = {
      {"Open https://auth.example/device?code=AB12 to continue", "https://auth.example/device?code=AB12"},
      {"(see https://auth.example/x/y),", "https://auth.example/x/y"},
      {"visit https://auth.example/abc.", "https://auth.example/abc."},
      {"https://abcdefghijkl", std::nullopt},   // 20 bytes
      {"https://abcdefghijklm", "https://abcdefghijklm"},  // 21 bytes
      {"http://auth.example/device?code=1", std::nullopt},
      {"https://first.example/a https://second.example/b", "https://first.example/a"},
      {"\x1b[1mhttps://auth.example/dev\x1b[0m", "https://auth.example/dev\x1b[0m"},
      {"请打开 https://auth.example/设备码。", "https://auth.example/设备码"},
      {"no url here", std::nullopt},
      {"https://", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(extract_device_url(c.line), c.url);
  }
}

TEST(OAuthStatusReaders, CliOutputs) {
  using claude::claude_status_from_output;
  using claude::qoder_status_from_output;
  auto codex_status_from_output = [codex = codex::make_login()](bool exit_ok, std::string_view err) {
    return codex->status_from_run(login_status_run(exit_ok, "", err));
  };
  struct Case {
    const char* name;
    OAuthStatus got, want;
  };
  const Case cases[] = {
      {"claude logged in", claude_status_from_output(R"({"loggedIn":true,"email":"a@b.c"})"), {true, "a@b.c"}},
      {"claude banner first", claude_status_from_output("Welcome!\n{\"loggedIn\":true,\"email\":\"\"}\n"), {true, ""}},
      {"claude text after the object", claude_status_from_output("{\"loggedIn\":true} done"), {}},
      {"claude loggedIn as text", claude_status_from_output(R"({"loggedIn":"true","email":"a@b.c"})"), {}},
      {"claude no email", claude_status_from_output(R"({"loggedIn":true})"), {true, std::nullopt}},
      {"claude logged out keeps no email", claude_status_from_output(R"({"loggedIn":false,"email":"a"})"), {}},
      {"claude no json", claude_status_from_output("Not logged in. Run claude auth login"), {}},
      {"qoder member", qoder_status_from_output(R"({"logged_in":true,"email":"q@x"})"), {true, "q@x"}},
      {"qoder camel case", qoder_status_from_output(R"({"loggedIn":true})"), {}},
      {"codex exit 0, empty stderr", codex_status_from_output(true, ""), {true, std::nullopt}},
      {"codex exit 0", codex_status_from_output(true, "\n\x1b[32mLogged in using ChatGPT\x1b[0m\nmore"),
       {true, "Logged in using ChatGPT"}},
      {"codex exit 1", codex_status_from_output(false, "Logged in"), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

TEST(OAuthStatusReaders, KimiTokenSubject) {
  // {"sub":"user-42","n":1} and {"x":1}, base64url without padding.
  struct Case {
    const char* name;
    std::string token;
    Opt sub;
  };
  const Case cases[] = {
      {"subject", "h.eyJzdWIiOiJ1c2VyLTQyIiwibiI6MX0.sig", "user-42"},
      {"url alphabet", "h.eyJzdWIiOiI-Pz8ifQ.s", ">??"},
      {"no sub", "h.eyJ4IjoxfQ.s", std::nullopt},
      {"no dot", "eyJzdWIiOiJ1In0", std::nullopt},
      {"length leaves 1", "h.eyJzd.s", std::nullopt},
      {"not json", "h.bm90IGpzb24.s", std::nullopt},
      {"sub not text", "h.eyJzdWIiOjF9.s", std::nullopt},
      {"empty payload", "h..s", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(kimi::jwt_subject(c.token), c.sub);
  }
}

}  // namespace
}  // namespace tw::oauth_login
