#include <gtest/gtest.h>

#include "drivers/claude/claude.h"
#include "drivers/codex/codex.h"
#include "drivers/opencode/opencode.h"
#include "features/import_sessions/import_sessions.h"

namespace tw::import_sessions {
namespace {

TEST(ImportText, QueryTokens) {
  EXPECT_TRUE(query_tokens(" \t\u3000\n ").empty());
  EXPECT_EQ(query_tokens("  Foo\u00a0BAR  ÉTÉ "), (std::vector<std::string>{"foo", "bar", "été"}));
}

TEST(ImportText, Matching) {
  struct Case {
    std::string name, title;
    std::optional<std::string> extra;
    std::string query;
    bool want;
  };
  std::vector<Case> cases = {
      {"no words", "x", std::nullopt, "   ", true},
      {"both words in title and text, any case", "Fix Parser", "the LEXER too", "parser lexer", true},
      {"one word missing", "Fix Parser", "nothing", "parser lexer", false},
      {"a word cannot span title and text", "abc", "def", "cd", false},
      {"no extra text", "Refactor", std::nullopt, "refac", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::string_view> extra;
    if (c.extra) extra = *c.extra;
    EXPECT_EQ(session_matches_query(c.title, extra, query_tokens(c.query)), c.want);
  }
}

TEST(ImportText, FindIgnoreCase) {
  EXPECT_EQ(find_ignore_case("xxHeLLo", "hello"), 2u);
  EXPECT_EQ(find_ignore_case("中文ÄB", "äb"), 6u);
  EXPECT_EQ(find_ignore_case("abc", "abcd"), std::nullopt);
  // "İ" lower-cases to "i̇" (two characters): a word may end inside that expansion.
  EXPECT_EQ(find_ignore_case("xİ", "i"), 1u);
}

TEST(ImportText, SnippetWindow) {
  std::string before60(60, 'a'), before61(61, 'a');
  std::string after(200, 'z');
  auto s60 = query_snippet(before60 + "HIT" + after, {"hit"});
  ASSERT_TRUE(s60);
  EXPECT_EQ(*s60, before60 + "HIT" + std::string(137, 'z') + "…");
  auto s61 = query_snippet(before61 + "HIT", {"hit"});
  ASSERT_TRUE(s61);
  EXPECT_EQ(*s61, "…" + before60 + "HIT");
  // Characters, not bytes, are counted; white space runs collapse.
  auto cjk = query_snippet(std::string("前\n\n  后 命中  ") + "尾", {"命中"});
  EXPECT_EQ(cjk, "前 后 命中 尾");
  EXPECT_EQ(query_snippet("nothing here", {"hit"}), std::nullopt);
  EXPECT_EQ(query_snippet("hit", {}), std::nullopt);
  // The earliest hit of any word decides.
  EXPECT_EQ(query_snippet("one two", {"two", "one"}), "one two");
}

TEST(ImportText, Titles) {
  std::string forty(40, 'x');
  EXPECT_EQ(clean_title("  " + forty + "\n"), forty);
  EXPECT_EQ(clean_title(forty + "y"), forty + "…");
  EXPECT_EQ(clean_title("a\nb\r\nc"), "a b\r c");
  EXPECT_EQ(clean_title("标" + std::string(40, 'x')), "标" + std::string(39, 'x') + "…");
  EXPECT_EQ(fallback_title("0123456789"), "历史会话 01234567");
  EXPECT_EQ(fallback_title("abc"), "历史会话 abc");
}

TEST(ImportText, PathMatch) {
  EXPECT_TRUE(same_path("/Home/Me/Proj/", "/home/me/proj"));
  EXPECT_TRUE(same_path("C:\\Work\\App", "c:/work/app//"));
  EXPECT_TRUE(same_path("/", "//"));
  EXPECT_FALSE(same_path("/home/me/proj", "/home/me/proj2"));
}

TEST(ImportText, ImportedMarksAndOrder) {
  auto task = [](store::CliKind kind, std::optional<std::string> sid, bool archived) {
    store::Task t;
    t.cli_kind = kind;
    if (kind == store::CliKind::kCodex) t.codex_thread_id = sid;
    else t.claude_session_id = sid;
    if (archived) t.archived_at = "2024-01-01T00:00:00+00:00";
    return t;
  };
  auto transcripts = claude::ClaudeAgent().session_files();
  auto rollouts = codex::CodexAgent().session_files();
  driver::SessionFilesOf families = [=](store::CliKind k) {
    return k == store::CliKind::kCodex ? rollouts : k == store::CliKind::kClaude ? transcripts : nullptr;
  };
  // The less recently active of two tasks holding one session decides.
  auto states = imported_session_states({task(store::CliKind::kCodex, "a", false), task(store::CliKind::kCodex, "a", true),
                                         task(store::CliKind::kClaude, "b", false), task(store::CliKind::kClaude, "", false),
                                         task(store::CliKind::kHermes, "z", false)},
                                        families);
  EXPECT_EQ(states, (ImportedStates{{{store::CliKind::kCodex, "a"}, "archived"}, {{store::CliKind::kClaude, "b"}, "active"}}));

  std::vector<ImportableSession> list = {
      {store::CliKind::kCodex, "a", "A", 300, std::nullopt, std::nullopt},
      {store::CliKind::kCodex, "x", "X", 100, std::nullopt, std::nullopt},
      {store::CliKind::kCodex, "y", "Y", 200, std::nullopt, std::nullopt},
      {store::CliKind::kCodex, "b", "B", 900, std::nullopt, std::nullopt},  // b is a Claude key, not Codex
  };
  mark_imported_and_sort(list, states);
  std::vector<std::string> order;
  for (const auto& s : list) order.push_back(s.session_id);
  EXPECT_EQ(order, (std::vector<std::string>{"b", "y", "x", "a"}));
  EXPECT_EQ(list.back().imported, "archived");
}

TEST(ImportText, SessionRefs) {
  auto ok = read_import_session_ref(Json{{"cli_kind", "kimi"}, {"session_id", "s"}, {"title", "t"}, {"extra", 1}});
  EXPECT_EQ(ok.cli_kind, store::CliKind::kKimi);
  auto arr = read_import_session_ref(Json::array({"codex", "s2", "t2"}));
  EXPECT_EQ(arr.session_id, "s2");
  struct Case {
    std::string name;
    Json value;
    std::string want;
  };
  std::vector<Case> cases = {
      {"missing title", Json{{"cli_kind", "kimi"}, {"session_id", "s"}}, "missing field `title`"},
      {"short array", Json::array({"kimi", "s"}), "invalid length 2, expected struct ImportSessionRef with 3 elements"},
      {"unknown kind", Json{{"cli_kind", "gpt"}, {"session_id", "s"}, {"title", "t"}}, "unknown variant `gpt`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      read_import_session_ref(c.value);
      ADD_FAILURE() << "accepted";
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find(c.want), std::string::npos) << e.what();
    }
  }
}

// The listing of an OpenCode server's answer, as list_importable_sessions makes it.
std::vector<ImportableSession> opencode_sessions_from_body(std::string_view body, const std::vector<std::string>& words) {
  return importable_sessions(store::CliKind::kOpencode, opencode::outside_sessions_from_body(body), words);
}

TEST(ImportText, OpencodeBody) {
  std::string body = R"([{"id":"s1","title":"Build parser","time":{"updated":5}},)"
                     R"({"id":"s2","title":"  ","time":{"updated":1.5}},{"id":"","title":"x"},{"title":"no id"},)"
                     R"({"id":"s3","time":{"updated":"7"}}])";
  auto all = opencode_sessions_from_body(body, {});
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0], (ImportableSession{store::CliKind::kOpencode, "s1", "Build parser", 5, std::nullopt, std::nullopt}));
  EXPECT_EQ(all[1].title, "历史会话 s2");
  EXPECT_EQ(all[1].updated_at_ms, 0);
  EXPECT_EQ(all[2].title, "历史会话 s3");
  // With words, an untitled session matches only through its own (empty) title.
  auto some = opencode_sessions_from_body(body, query_tokens("s3"));
  EXPECT_TRUE(some.empty());
  EXPECT_EQ(opencode_sessions_from_body(body, query_tokens("PARSER")).size(), 1u);
  EXPECT_TRUE(opencode_sessions_from_body(R"({"id":"s1"})", {}).empty());
  EXPECT_TRUE(opencode_sessions_from_body("not json", {}).empty());
}

}  // namespace
}  // namespace tw::import_sessions
