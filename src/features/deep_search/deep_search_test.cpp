#include "features/deep_search/deep_search.h"

#include <gtest/gtest.h>

#include "drivers/claude/claude.h"
#include "drivers/codex/codex.h"
#include "drivers/kimi/kimi.h"
#include "support/testkit.h"

namespace tw::deep_search {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
namespace hist = session::hist;

TEST(SplitTerms, WhiteSpaceAndAsciiCase) {
  struct Case {
    const char* name;
    std::string query;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"only spaces", "   \t\n ", {}},
      {"ASCII folded", "Hello WORLD", {"hello", "world"}},
      {"accented capitals kept", "Émile", {"Émile"}},
      {"ideographic space splits", "你好\u3000世界", {"你好", "世界"}},
      {"no-break and thin spaces split", "a\u00a0b\u2009c", {"a", "b", "c"}},
      {"duplicates and order kept", "b a b", {"b", "a", "b"}},
      {"quotes and backslashes are text", "\"x\" a\\b", {"\"x\"", "a\\b"}},
      {"mixed script", "fix 登录Bug", {"fix", "登录bug"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(split_terms(c.query), c.want);
  }
}

TEST(MatchAllTerms, AndOfAllTermsAnchoredOnTheFirst) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> terms;
    std::optional<std::pair<size_t, size_t>> want;
  };
  const Case cases[] = {
      {"both, any order", "world says hello", {"hello", "world"}, std::make_pair(size_t{11}, size_t{5})},
      {"only the first", "hello there", {"hello", "world"}, std::nullopt},
      {"case folded", "Hello WORLD", {"hello", "world"}, std::make_pair(size_t{0}, size_t{5})},
      {"accent not folded", "émile", {"Émile"}, std::nullopt},
      {"empty text", "", {"a"}, std::nullopt},
      {"no terms", "abc", {}, std::nullopt},
      {"chinese", "请修复登录的问题", {"登录"}, std::make_pair(size_t{9}, size_t{6})},
      {"the first of several, past a block of 32", std::string(70, '.') + "hXllo HeLLo hello", {"hello"},
       std::make_pair(size_t{76}, size_t{5})},
      {"at the very end of a long text", std::string(100, 'y') + "KEY", {"key"}, std::make_pair(size_t{100}, size_t{3})},
      {"a capital term never matches", std::string(40, 'a') + "ABC", {"ABC"}, std::nullopt},
      {"bytes next to the letters stay apart", std::string(40, '{') + "[x", {"[x"}, std::make_pair(size_t{40}, size_t{2})},
      {"a later term only in a long text", "hello " + std::string(64, '-') + "WoRlD", {"hello", "world"},
       std::make_pair(size_t{0}, size_t{5})},
      {"a later term missing from a long text", "hello " + std::string(64, '-') + "worl", {"hello", "world"},
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(match_all_terms(c.text, c.terms), c.want);
  }
}

TEST(SnippetAround, CentredWithEllipsesOnlyWhereCut) {
  std::string long_text = "start " + std::string(190, 'x');
  struct Case {
    const char* name;
    std::string text;
    std::string term;
    std::string want;
  };
  const Case cases[] = {
      {"short message: no ellipsis", "the quick brown fox jumps", "brown", "the quick brown fox jumps"},
      {"match at the start of a long one", long_text, "start", "start " + std::string(39, 'x') + "\u2026"},
      {"match in the middle", std::string(60, 'a') + " key " + std::string(60, 'b'), "key",
       "\u2026" + std::string(39, 'a') + " key " + std::string(39, 'b') + "\u2026"},
      {"white space collapsed", "a\n\n  b\tkey   c", "key", "a b key c"},
      {"characters, not bytes", std::string("前") + std::string(45, 'z') + "键" + "尾", "键",
       "\u2026" + std::string(40, 'z') + "键尾"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = match_all_terms(c.text, {c.term});
    ASSERT_TRUE(m);
    EXPECT_EQ(snippet_around(c.text, m->first, m->second), c.want);
  }
}

TEST(MatchSessionMessages, FirstFiveAndSubAgentLinesUncounted) {
  std::vector<session::HistoryEntry> lines;
  lines.push_back(hist::User{"find the bug please"});
  lines.push_back(hist::Assistant{"sub-agent bug", std::string("toolu_1")});  // not counted
  lines.push_back(hist::ToolCall{"t1", "Read", {}, std::nullopt, false, std::nullopt});
  lines.push_back(hist::Assistant{"", std::string()});  // empty parent: top level
  for (int i = 0; i < 7; ++i) lines.push_back(hist::Thinking{"bug " + std::to_string(i), std::nullopt});
  auto got = match_session_messages(lines, {"bug"});
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0], (Snippet{0, "user", "find the bug please"}));
  EXPECT_EQ(got[1], (Snippet{3, "thinking", "bug 0"}));
  EXPECT_EQ(got[4], (Snippet{6, "thinking", "bug 3"}));
}

TEST(ChooseNeedle, OnlyPlainAsciiTerms) {
  struct Case {
    const char* name;
    std::vector<std::string> terms;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"longest wins", {"ab", "abcd", "abc"}, "abcd"},
      {"last of equal length", {"abcd", "wxyz"}, "wxyz"},
      {"quote and backslash never", {"\"quoted\"", "a\\b"}, std::nullopt},
      {"non-ASCII may be escaped on disk", {"登录"}, std::nullopt},
      {"mixed: the ASCII one", {"登录页面", "bug"}, "bug"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(choose_needle(c.terms), c.want);
  }
}

TEST(FilesContainNeedle, CaseFoldedAcrossChunks) {
  // Every byte value around the letters, at every offset of the eight-byte steps.
  {
    testkit::TempDir t;
    std::string all;
    for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
    for (int shift = 0; shift < 9; ++shift) {
      SCOPED_TRACE(shift);
      testkit::write_file(t / "bytes", std::string(static_cast<size_t>(shift), '.') + all + "QUILLfeather@[`{");
      EXPECT_TRUE(files_contain_needle({t / "bytes"}, "quillfeather@[`{"));
      EXPECT_TRUE(files_contain_needle({t / "bytes"}, "xyz[\\]^_`abc"));  // the bytes after 'Z' stay as they are
      EXPECT_FALSE(files_contain_needle({t / "bytes"}, "quillfeather@[`{!"));
    }
  }
  {
    // Needles across every power-of-two boundary a read chunk may end at, among bytes
    // that agree with the needle's first and last letters but not its middle.
    testkit::TempDir t;
    std::string hay;
    while (hay.size() < (1u << 20) + 64) hay += "QxxxxxR qR-q,R Qu!llfeatheR ";
    for (size_t boundary = 1u << 12; boundary <= (1u << 20); boundary <<= 1) {
      for (size_t back : {1u, 5u, 11u}) {
        SCOPED_TRACE(std::to_string(boundary) + "-" + std::to_string(back));
        std::string text = hay;
        text.replace(boundary - back, 12, "QuiLLfeatHeR");
        testkit::write_file(t / "h", text);
        EXPECT_TRUE(files_contain_needle({t / "h"}, "quillfeather"));
        EXPECT_FALSE(files_contain_needle({t / "h"}, "quillfeathers"));
      }
    }
    testkit::write_file(t / "h", hay);
    EXPECT_FALSE(files_contain_needle({t / "h"}, "quillfeather"));
    EXPECT_TRUE(files_contain_needle({t / "h"}, "qu!llfeather"));
  }
  testkit::TempDir tmp;
  std::string big(3 << 20, 'a');
  big.replace((1 << 20) - 2, 6, "NEEDLE");  // spans the first chunk boundary
  testkit::write_file(tmp / "big.jsonl", big);
  testkit::write_file(tmp / "small.jsonl", "nothing here");
  testkit::write_file(tmp / "latin.jsonl", "\xC0\xC9 NEEDL");  // only ASCII letters fold
  EXPECT_FALSE(files_contain_needle({tmp / "latin.jsonl"}, "\xe0\xe9"));
  EXPECT_FALSE(files_contain_needle({tmp / "latin.jsonl"}, "needle"));  // a prefix at the very end
  EXPECT_TRUE(files_contain_needle({tmp / "latin.jsonl"}, "needl"));
  EXPECT_TRUE(files_contain_needle({tmp / "missing", tmp / "small.jsonl", tmp / "big.jsonl"}, "needle"));
  EXPECT_FALSE(files_contain_needle({tmp / "small.jsonl"}, "needle"));
  EXPECT_FALSE(files_contain_needle({}, "needle"));
}

// The blocking body over real session files in a temporary HOME.
struct Sessions {
  testkit::TempDir tmp{"tw-deep"};
  testkit::ScopedEnv home{"HOME", (tmp / "home").string()};
  testkit::ScopedEnv codex_home{"CODEX_HOME", (tmp / "home/.codex").string()};
  fs::path ws = tmp / "ws";
  SearchInput in;
  int64_t next_id = 1;
  // Where Kimi Code keeps a session: none unless a test says.
  std::function<std::optional<fs::path>(std::string_view)> kimi_session_dir = [](std::string_view) {
    return std::optional<fs::path>();
  };

  Sessions() {
    auto transcripts = claude::ClaudeAgent().session_files();
    auto rollouts = codex::CodexAgent().session_files();
    auto wires = kimi::kimi_session_files([this](std::string_view id) { return kimi_session_dir(id); });
    in.session_files = [=](store::CliKind k) -> std::shared_ptr<const driver::SessionFiles> {
      switch (k) {
        case store::CliKind::kClaude:
        case store::CliKind::kQoder: return transcripts;
        case store::CliKind::kCodex: return rollouts;
        case store::CliKind::kKimi: return wires;
        default: return nullptr;
      }
    };
    fs::create_directories(ws);
    in.tasks.reserve(256);  // task() hands out references that must stay valid
    in.workspaces.push_back(store::Workspace{1, "ws", ws.string(), false});
  }
  store::Task& task(std::string title, store::CliKind kind) {
    store::Task t;
    t.id = next_id++;
    t.workspace_id = 1;
    t.title = std::move(title);
    t.cli_kind = kind;
    t.last_activity_at = "2026-01-01T00:00:00Z";
    in.tasks.push_back(t);
    return in.tasks.back();
  }
  void claude_transcript(const std::string& sid, const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& l : lines) text += l + "\n";
    testkit::write_file(session::claude_session_transcript_path(false, ws.string(), sid), text);
  }
  Json run(std::string query, bool archived = false) {
    in.query = query;
    in.terms = split_terms(query);
    in.include_archived = archived;
    return Json::parse(deep_search_candidates(in));
  }
};

std::string claude_user(const std::string& text, int n) {
  return Json{{"type", "user"},
              {"uuid", "u" + std::to_string(n)},
              {"timestamp", "2026-01-01T00:00:0" + std::to_string(n % 10) + "Z"},
              {"message", {{"role", "user"}, {"content", text}}}}
      .dump();
}
std::string claude_assistant(const std::string& text, int n) {
  return Json{{"type", "assistant"},
              {"uuid", "a" + std::to_string(n)},
              {"timestamp", "2026-01-01T00:00:0" + std::to_string(n % 10) + "Z"},
              {"message", {{"role", "assistant"}, {"content", Json::array({{{"type", "text"}, {"text", text}}})}}}}
      .dump();
}

TEST(DeepSearch, TitlesTranscriptsFamiliesArchiveAndEscapes) {
  Sessions s;
  auto& a = s.task("Fix login page", store::CliKind::kClaude);
  a.claude_session_id = "11111111-1111-1111-1111-111111111111";
  s.claude_transcript(*a.claude_session_id, {claude_user("the 登录 page crashes on submit", 1),
                                               claude_assistant("I fixed the LOGIN handler", 2)});
  // A transcript whose writer escaped every non-ASCII character.
  auto& b = s.task("Other work", store::CliKind::kClaude);
  b.claude_session_id = "22222222-2222-2222-2222-222222222222";
  s.claude_transcript(*b.claude_session_id, {"{\"type\":\"user\",\"uuid\":\"u9\",\"timestamp\":\"2026-01-01T00:00:01Z\","
                                             "\"message\":{\"role\":\"user\",\"content\":\"\\u767b\\u5f55 fails\"}}"});
  auto& c = s.task("login via pi", store::CliKind::kPi);
  (void)c;
  auto& d = s.task("archived login task", store::CliKind::kOpencode);
  d.archived_at = "2026-01-02T00:00:00Z";
  auto& e = s.task("no transcript anywhere", store::CliKind::kClaude);
  e.claude_session_id = "33333333-3333-3333-3333-333333333333";

  Json r = s.run("  ");
  EXPECT_EQ(r, (Json{{"query", "  "}, {"hits", Json::array()}, {"truncated", false}}));

  r = s.run("LOGIN");
  ASSERT_EQ(r["hits"].size(), 2u) << r.dump(1);
  EXPECT_EQ(r["hits"][0]["task_id"], a.id);
  EXPECT_EQ(r["hits"][0]["title_matched"], true);
  EXPECT_EQ(r["hits"][0]["snippets"], (Json::array({{{"chat_index", 1}, {"role", "assistant"}, {"text", "I fixed the LOGIN handler"}}})));
  EXPECT_EQ(r["hits"][1]["task_id"], c.id);
  EXPECT_EQ(r["hits"][1]["cli_kind"], "pi");
  EXPECT_EQ(r["hits"][1]["snippets"], Json::array());

  r = s.run("login", true);
  EXPECT_EQ(r["hits"].size(), 3u);
  EXPECT_EQ(r["hits"][2]["archived"], true);

  // Chinese: found in the plain transcript and in the escaped one (no pre-filter for it).
  r = s.run("登录");
  ASSERT_EQ(r["hits"].size(), 2u) << r.dump(1);
  EXPECT_EQ(r["hits"][0]["snippets"][0]["text"], "the 登录 page crashes on submit");
  EXPECT_EQ(r["hits"][1]["task_id"], b.id);
  EXPECT_EQ(r["hits"][1]["title_matched"], false);

  // Mixed: both terms must occur in one message.
  r = s.run("登录 submit");
  ASSERT_EQ(r["hits"].size(), 1u);
  r = s.run("登录 handler");
  EXPECT_EQ(r["hits"].size(), 0u);
  // A term with a quote: no pre-filter, still matched against the parsed text.
  r = s.run("\"the");
  EXPECT_EQ(r["hits"].size(), 0u);
}

TEST(DeepSearch, HundredHitCap) {
  for (size_t n : {size_t{100}, size_t{101}}) {
    SCOPED_TRACE(n);
    Sessions s;
    for (size_t i = 0; i < n; ++i) s.task("match " + std::to_string(i), store::CliKind::kDsh);
    Json r = s.run("match");
    EXPECT_EQ(r["hits"].size(), 100u);
    EXPECT_EQ(r["truncated"], n > 100);
  }
}

TEST(DeepSearch, KimiWireAndCodexRollout) {
  Sessions s;
  fs::path kimi_dir = s.tmp / "kimi-session";
  // Kimi Code's wire records (a fixture in its format), with a broken line and invalid UTF-8.
  auto prompt = [](std::string text) {
    return Json{{"type", "turn.prompt"}, {"origin", {{"kind", "user"}}}, {"input", Json::array({{{"text", text}}})}}.dump();
  };
  auto reply = [](std::string text) {
    return Json{{"type", "context.append_loop_event"},
                {"event", {{"type", "content.part"}, {"part", {{"type", "text"}, {"text", text}}}}}}
        .dump();
  };
  testkit::write_file(kimi_dir / "agents/main/wire.jsonl",
                      prompt("把部署脚本改成 rsync") + "\nnot json at all\n" + reply("Deploy script now uses RSYNC over ssh") + "\n");
  auto& k = s.task("kimi task", store::CliKind::kKimi);
  k.kimi_session_id = "k1";
  s.kimi_session_dir = [&](std::string_view id) -> std::optional<fs::path> {
    if (id == "k1") return kimi_dir;
    return std::nullopt;
  };
  auto& cx = s.task("codex task", store::CliKind::kCodex);
  cx.codex_thread_id = "0199aaaa-bbbb-cccc-dddd-eeeeffff0000";
  Json r = s.run("anything");
  EXPECT_EQ(r["hits"].size(), 0u);
  r = s.run("task");
  EXPECT_EQ(r["hits"].size(), 2u);
  r = s.run("rsync");
  ASSERT_EQ(r["hits"].size(), 1u) << r.dump(1);
  EXPECT_EQ(r["hits"][0]["snippets"].size(), 2u);
  EXPECT_EQ(r["hits"][0]["snippets"][1]["text"], "Deploy script now uses RSYNC over ssh");
  r = s.run("部署");
  ASSERT_EQ(r["hits"].size(), 1u);
  EXPECT_EQ(r["hits"][0]["snippets"][0], (Json{{"chat_index", 0}, {"role", "user"}, {"text", "把部署脚本改成 rsync"}}));
}

// A rollout written by the real Codex CLI (the Codex driver's recorded fixture): its messages
// are response items only. The events appended after it are the form older Codex versions
// add for the same turn, which the reader shows instead of that turn's items.
TEST(DeepSearch, CodexRollout) {
  Sessions s;
  const std::string thread = "01a286dc-283e-7581-8078-cf2d40bade74";
  fs::path rollout = s.tmp / "home/.codex/sessions/2026/12/18" / ("rollout-2026-12-18T01-55-04-" + thread + ".jsonl");
  std::string text = testkit::read_file(fs::path(TW_SOURCE_DIR) / "src/drivers/codex/testdata/rollout_turns.jsonl");
  text += Json{{"timestamp", "2026-12-18T02:00:00.000Z"}, {"type", "event_msg"},
               {"payload", {{"type", "user_message"}, {"message", "部署脚本 uses rsync?"}}}}.dump() + "\n";
  text += Json{{"timestamp", "2026-12-18T02:00:01.000Z"}, {"type", "event_msg"},
               {"payload", {{"type", "agent_message"}, {"message", "Yes, the deploy script uses RSYNC."}}}}.dump() + "\n";
  testkit::write_file(rollout, text);
  auto& t = s.task("Codex greeting", store::CliKind::kCodex);
  t.codex_thread_id = thread;
  Json r = s.run("rsync");
  ASSERT_EQ(r["hits"].size(), 1u) << r.dump(1);
  std::vector<std::string> roles;
  for (const auto& sn : r["hits"][0]["snippets"]) roles.push_back(sn["role"]);
  EXPECT_EQ(roles, (std::vector<std::string>{"user", "assistant"}));
  r = s.run("部署脚本 RSYNC");
  ASSERT_EQ(r["hits"].size(), 1u);
  EXPECT_EQ(r["hits"][0]["snippets"].size(), 1u);
  EXPECT_EQ(s.run("absent-word")["hits"].size(), 0u);
  r = s.run("READ_FILE");
  ASSERT_EQ(r["hits"].size(), 1u);
  EXPECT_EQ(r["hits"][0]["snippets"], (Json::array({{{"chat_index", 6}, {"role", "user"}, {"text", "READ_FILE now"}}})));
  r = s.run("fake MODEL");
  ASSERT_EQ(r["hits"].size(), 1u);
  EXPECT_EQ(r["hits"][0]["snippets"][0]["text"], "Hello from the fake model.");
  // The last turn's item "PATCH it" gives way to that turn's event.
  EXPECT_EQ(s.run("PATCH")["hits"].size(), 0u);
}

// The role, the text and the parent id of each entry: all a search reads of it (and a
// question's text, which shows whether the question was matched with its answer).
std::vector<std::string> search_view(const std::vector<session::HistoryEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) {
    out.push_back(std::visit(
        [](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          std::string s(T::kRole);
          if constexpr (std::is_same_v<T, hist::User> || std::is_same_v<T, hist::Assistant> ||
                        std::is_same_v<T, hist::Thinking> || std::is_same_v<T, hist::ToolAsk>) {
            s += " [" + v.text + "]";
          }
          if constexpr (requires { v.parent_tool_use_id; }) s += " parent=" + v.parent_tool_use_id.value_or("-");
          return s;
        },
        e));
  }
  return out;
}

// A search reads a Claude Code transcript in a lighter way than the history does: the same
// top-level entries must come out of it, and so the same snippets, over every kind of line
// the reader tells apart.
TEST(DeepSearch, TranscriptSearchGivesTheWholeReadsEntries) {
  Sessions s;
  const std::string sid = "44444444-4444-4444-4444-444444444444";
  auto assistant_blocks = [](Json blocks, std::string parent = {}) {
    Json line{{"type", "assistant"}, {"message", {{"role", "assistant"}, {"content", std::move(blocks)}}}};
    if (!parent.empty()) line["parentToolUseId"] = parent;
    return line.dump();
  };
  auto user_blocks = [](Json blocks) {
    return Json{{"type", "user"}, {"promptId", "p1"}, {"message", {{"role", "user"}, {"content", std::move(blocks)}}}}.dump();
  };
  auto tool_use = [](std::string name, std::string id) {
    return Json{{"type", "tool_use"}, {"name", name}, {"id", id}, {"input", {{"path", "zephyr.txt"}}}};
  };
  auto result = [](std::string id, std::string text) {
    return Json{{"type", "tool_result"}, {"tool_use_id", id}, {"content", text}};
  };
  const std::string filler(300 << 10, 'f');  // past the reader's 256 KB block
  std::vector<std::string> lines = {
      claude_user("plain question about Zephyr", 1),
      // A tool result given before the question it answers, which the reader matches all the same.
      user_blocks(Json::array({result("q4", "early answer")})),
      assistant_blocks(Json::array({{{"type", "thinking"}, {"thinking", "thinking of zephyr"}},
                                    {{"type", "text"}, {"text", "zephy"}},
                                    {{"type", "text"}, {"text", "r split over two blocks"}},
                                    tool_use("Read", "t1"), tool_use("Read", ""), tool_use("", "t2")})),
      user_blocks(Json::array({result("t1", "zephyr only in a tool result")})),
      Json{{"type", "user"}, {"isMeta", true}, {"message", {{"role", "user"}, {"content", "zephyr hidden"}}}}.dump(),
      assistant_blocks(Json::array({{{"type", "text"}, {"text", "zephyr from a sub-agent"}}, tool_use("Bash", "t3")}),
                       "toolu_9"),
      assistant_blocks(Json::array({{{"type", "text"}, {"text", "top level zephyr"}}})),
      user_blocks(Json::array({{{"type", "image"}, {"source", {{"data", "AAAA"}, {"media_type", "image/png"}}}},
                               {{"type", "text"}, {"text", "look at zephyr"}}})),
      user_blocks(Json::array({{{"type", "text"}, {"text", "[Request interrupted by user] zephyr"}}})),
      claude_user("<local-command-stdout>Compacted zephyr</local-command-stdout>", 2),
      claude_user("<command-message>fix</command-message><command-name>fix</command-name>"
                  "<command-args>zephyr now</command-args>",
                  3),
      // A question whose name is written with an escaped letter, answered after a message.
      R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"AskUser\u0051uestion","id":"q3",)"
      R"("input":{"questions":[{"question":"Which?"}]}}]}})",
      claude_user("asked, not yet answered", 7),
      assistant_blocks(Json::array({tool_use("AskUserQuestion", "q1"), tool_use("AskUserQuestion", "q2")})),
      user_blocks(Json::array({result("q1", "Your questions have been answered: \"a\"=\"zephyr\""), result("q3", "x")})),
      assistant_blocks(Json::array({tool_use("AskUserQuestion", "q4")})),
      "{not json zephyr",
      claude_user(filler + " zephyr at the end of a long line", 4),
      claude_user("windows line zephyr", 5) + "\r",
      claude_user("after the long line: ZEPHYR", 6),
  };
  s.claude_transcript(sid, lines);
  fs::path sub = session::claude_session_subagents_dir(false, s.ws.string(), sid);
  testkit::write_file(sub / "agent-a1.meta.json", R"({"toolUseId":"toolu_9"})");
  testkit::write_file(sub / "agent-a1.jsonl", claude_assistant("zephyr in the sub-agent transcript", 1) + "\n");

  store::Task t;
  t.cli_kind = store::CliKind::kClaude;
  t.claude_session_id = sid;
  const std::string ws = s.ws.string();
  auto session = claude::ClaudeAgent().session_files()->searchable(t, &ws);
  ASSERT_TRUE(session);
  const auto whole = session->read({});
  std::vector<session::HistoryEntry> searched;
  ASSERT_TRUE(session->search({}, [&](const session::HistoryEntry& e) {
    searched.push_back(e);
    return true;
  }));
  // The whole read goes on with the sub-agent transcript, whose entries a search passes over.
  ASSERT_EQ(whole.size(), searched.size() + 1);
  EXPECT_EQ(search_view(searched), search_view({whole.begin(), whole.begin() + static_cast<ptrdiff_t>(searched.size())}));
  EXPECT_EQ(search_view({whole.back()}), std::vector<std::string>{"assistant [zephyr in the sub-agent transcript] parent=toolu_9"});

  for (const char* query : {"zephyr", "zephyr now", "ZEPHYR split", "tool result", "early answer", "sub-agent", "end of",
                            "windows", "\"a\"=", "asked", "which", "登录"}) {
    SCOPED_TRACE(query);
    const auto terms = split_terms(query);
    MessageMatcher matcher(terms);
    size_t handed = 0;
    ASSERT_TRUE(session->search({}, [&](const session::HistoryEntry& e) {
      ++handed;
      return matcher.take(e);
    }));
    EXPECT_EQ(matcher.snippets(), match_session_messages(whole, terms));
    // Nothing more is handed over once five snippets are found.
    if (matcher.snippets().size() == kMaxSnippets) {
      EXPECT_LT(handed, searched.size());
    }
  }
  // What the comparison stands on.
  const auto zephyr = match_session_messages(whole, {"zephyr"});
  ASSERT_EQ(zephyr.size(), 5u);
  EXPECT_EQ(zephyr[0], (Snippet{0, "user", "plain question about Zephyr"}));
  EXPECT_EQ(zephyr[1], (Snippet{2, "thinking", "thinking of zephyr"}));  // after the early answer
  EXPECT_EQ(zephyr[2], (Snippet{3, "assistant", "zephyr split over two blocks"}));
  EXPECT_EQ(zephyr[3], (Snippet{5, "assistant", "top level zephyr"}));  // the tool call counted
  EXPECT_EQ(zephyr[4], (Snippet{6, "user", "[图片]look at zephyr"}));
  EXPECT_EQ(match_session_messages(whole, {"asked"}), (std::vector<Snippet>{{10, "user", "asked, not yet answered"}}));
  const auto later = match_session_messages(whole, {"zephyr", "end"});
  ASSERT_EQ(later.size(), 1u);
  EXPECT_EQ(later[0].chat_index, 15u);
  EXPECT_EQ(later[0].text, "\u2026" + std::string(39, 'f') + " zephyr at the end of a long line");

  // A transcript that cannot be read: the read is empty and the search says it failed.
  const std::string broken = "55555555-5555-5555-5555-555555555555";
  fs::create_directories(session::claude_session_transcript_path(false, s.ws.string(), broken));
  t.claude_session_id = broken;
  auto unreadable = claude::ClaudeAgent().session_files()->searchable(t, &ws);
  if (unreadable) {
    EXPECT_TRUE(unreadable->read({}).empty());
    EXPECT_FALSE(unreadable->search({}, [](const session::HistoryEntry&) { return true; }));
  }
}

}  // namespace
}  // namespace tw::deep_search
