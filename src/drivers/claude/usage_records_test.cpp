#include <gtest/gtest.h>

#include "drivers/claude/usage_records.h"
#include "support/usage_sums.h"

namespace tw::usage {
namespace {

using claude::claude_message_usage;
using claude::scan_claude_usage;

namespace fs = std::filesystem;

using test::Json;
using test::lines;
using test::Sums;

constexpr char kTs[] = "2025-03-01T10:15:00.000Z";

Json assistant(Json id, Json model, Json usage, const char* ts = kTs) {
  Json message = {{"role", "assistant"}, {"content", Json::array()}};
  if (!id.is_null()) message["id"] = id;
  if (!model.is_null()) message["model"] = model;
  if (!usage.is_null()) message["usage"] = usage;
  return {{"type", "assistant"}, {"timestamp", ts}, {"sessionId", "s"}, {"message", message}};
}
Json tokens(Json in, Json out, Json cr = 0, Json cc = 0) {
  return {{"input_tokens", in}, {"output_tokens", out}, {"cache_read_input_tokens", cr}, {"cache_creation_input_tokens", cc}};
}
Json user(Json prompt_id, const char* ts = kTs) {
  Json j = {{"type", "user"}, {"timestamp", ts}, {"message", {{"role", "user"}, {"content", "hi"}}}};
  if (!prompt_id.is_null()) j["promptId"] = prompt_id;
  return j;
}

struct File {
  std::string path;  // below the projects root
  std::string text;
};

TEST(ClaudeUsageScan, CountsTokensAndMessagesByTheTranscriptRules) {
  const std::string a1 = lines({assistant("msg_1", "claude-sonnet-4", tokens(100, 20, 1000, 50))});
  struct Case {
    const char* name;
    std::vector<File> files;
    Sums want;
    size_t sessions;
  };
  const Case cases[] = {
      {"same message id on three lines counts once",
       {{"p/s.jsonl", lines({assistant("msg_1", "claude-sonnet-4", tokens(100, 20, 1000, 50)),
                             assistant("msg_1", "claude-sonnet-4", tokens(100, 20, 1000, 50)),
                             assistant("msg_1", "claude-sonnet-4", tokens(100, 20, 1000, 50))})}},
       {100, 20, 1000, 50, 120, 1, {"claude-sonnet-4"}, 1}, 1},
      {"same message id in two sessions counts once",
       {{"p/a.jsonl", a1}, {"q/b.jsonl", a1}},
       {100, 20, 1000, 50, 120, 1, {"claude-sonnet-4"}, 1}, 2},
      {"same prompt id on several user lines is one message",
       {{"p/s.jsonl", lines({user("pr1"), user("pr1"), user("pr2"), user(nullptr)})}},
       {0, 0, 0, 0, 0, 2, {}, 1}, 1},
      {"assistant line without message id counts every time",
       {{"p/s.jsonl", lines({assistant(nullptr, "m", tokens(1, 2)), assistant(nullptr, "m", tokens(1, 2))})}},
       {2, 4, 0, 0, 6, 2, {"m"}, 1}, 1},
      {"assistant without usage: one message, a model entry of zeros",
       {{"p/s.jsonl", lines({assistant("x", "claude-opus-4", nullptr)})}},
       {0, 0, 0, 0, 0, 1, {"claude-opus-4"}, 1}, 1},
      {"empty or absent model is the unknown model",
       {{"p/s.jsonl", lines({assistant("x", "", tokens(1, 1)), assistant("y", nullptr, tokens(1, 1))})}},
       {2, 2, 0, 0, 4, 2, {std::string(kUnknownModel)}, 1}, 1},
      {"negative, fractional and text counts are zero",
       {{"p/s.jsonl", lines({assistant("x", "m", tokens(-5, 2.5, "7", 3))})}},
       {0, 0, 0, 3, 0, 1, {"m"}, 1}, 1},
      {"counts past int64 but within uint64 are kept",
       {{"p/s.jsonl", lines({assistant("x", "m", tokens(Json(uint64_t{10000000000000000000ull}), 0))})}},
       {10000000000000000000ull, 0, 0, 0, 10000000000000000000ull, 1, {"m"}, 1}, 1},
      {"meta lines and task notifications count for nothing",
       {{"p/s.jsonl", [] {
          Json meta = assistant("x", "m", tokens(5, 5));
          meta["isMeta"] = true;
          Json note = assistant("y", "m", tokens(5, 5));
          note["origin"] = {{"kind", "task-notification"}};
          return lines({meta, note});
        }()}},
       {0, 0, 0, 0, 0, 0, {}, 0}, 0},
      {"a bare-date timestamp leaves the line without a day",
       {{"p/s.jsonl", lines({assistant("x", "m", tokens(5, 5), "2025-03-01")})}},
       {0, 0, 0, 0, 0, 0, {}, 0}, 0},
      {"a timestamp without zone leaves the line without a day",
       {{"p/s.jsonl", lines({assistant("x", "m", tokens(5, 5), "2025-03-01T10:00:00")})}},
       {0, 0, 0, 0, 0, 0, {}, 0}, 0},
      {"only summary lines: a session record and no day",
       {{"p/s.jsonl", lines({{{"type", "summary"}, {"timestamp", kTs}, {"summary", "x"}}})}},
       {0, 0, 0, 0, 0, 0, {}, 0}, 1},
      {"segments sidecars are not read",
       {{"p/s.segments.jsonl", a1}},
       {0, 0, 0, 0, 0, 0, {}, 0}, 0},
      {"sub-agent transcripts add tokens, no messages, no sessions",
       {{"p/s1/subagents/agent-1.jsonl", lines({assistant("sub1", "m", tokens(3, 4)), user("pr9")})},
        {"p/s1/subagents/agent-2.segments.jsonl", lines({assistant("sub2", "m", tokens(1, 1))})}},
       {4, 5, 0, 0, 9, 0, {"m"}, 1}, 0},
      {"a sub-agent line without usage changes nothing",
       {{"p/s1/subagents/agent-1.jsonl", lines({assistant("sub1", "m", nullptr)})}},
       {0, 0, 0, 0, 0, 0, {}, 0}, 0},
      {"broken lines are skipped, the rest counts",
       {{"p/s.jsonl", "not json\n\n{\"type\":\"assistant\"\n" + a1 + "{\"type\":\"assistant\",\"timestamp\":\"" +
                          std::string(kTs) + "\",\"message\":{\"id\":\"trunc\",\"usage\":{\"input_tokens\":9"}},
       {100, 20, 1000, 50, 120, 1, {"claude-sonnet-4"}, 1}, 1},
      {"a file with bytes that are not UTF-8 contributes nothing",
       {{"p/s.jsonl", "{\"type\":\"assistant\",\"timestamp\":\"" + std::string(kTs) +
                          "\",\"message\":{\"id\":\"u\",\"model\":\"m\",\"content\":[{\"type\":\"text\",\"text\":\"caf\xE9 \xFF\"}],"
                          "\"usage\":{\"input_tokens\":7,\"output_tokens\":1}}}\r\n" + a1}},
       {0, 0, 0, 0, 0, 0, {}, 0}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir dir;
    for (const auto& f : c.files) testkit::write_file(dir / f.path, f.text);
    FamilyUsage got = scan_claude_usage(dir.path(), test::utc());
    EXPECT_EQ(test::sums(got), c.want);
    EXPECT_EQ(got.sessions.size(), c.sessions);
  }
}

TEST(ClaudeUsageScan, SessionSpanIgnoresSkippedLinesAndNamesTheProject) {
  testkit::TempDir dir;
  Json meta = user("p0", "2025-03-01T01:00:00Z");
  meta["isMeta"] = true;
  testkit::write_file(dir / "-home-dev-app" / "abc-123.jsonl",
                      lines({meta, user("p1", "2025-03-01T09:00:00.250Z"),
                             assistant("m1", "m", tokens(1, 1), "2025-03-01T09:30:00Z"),
                             {{"type", "system"}, {"timestamp", "2025-03-01T11:00:00Z"}}}));
  FamilyUsage got = scan_claude_usage(dir.path(), test::utc());
  ASSERT_EQ(got.sessions.size(), 1u);
  EXPECT_EQ(got.sessions[0].id, "abc-123");
  EXPECT_EQ(got.sessions[0].project, "-home-dev-app");
  EXPECT_EQ(got.sessions[0].first_ms, 1740819600250);
  EXPECT_EQ(got.sessions[0].last_ms, 1740826800000);
}

TEST(ClaudeUsageScan, DaysInDateOrderModelsInByteOrderHoursByLocalTime) {
  testkit::TempDir dir;
  testkit::write_file(dir / "p" / "s.jsonl",
                      lines({assistant("a", nullptr, tokens(1, 0), "2025-03-02T01:00:00Z"),
                             assistant("b", "claude-sonnet-4", tokens(2, 0), "2025-03-02T01:10:00Z"),
                             assistant("c", "claude-opus-4", tokens(4, 0), "2025-03-02T01:20:00Z"),
                             assistant("d", "claude-opus-4", tokens(8, 0), "2025-03-01T23:30:00-08:00")}));
  FamilyUsage got = scan_claude_usage(dir.path(), date::locate_zone("Asia/Shanghai"));
  ASSERT_EQ(got.days.size(), 1u);  // every time above is 2025-03-02 in Shanghai
  const DayUsage& d = got.days[0];
  EXPECT_EQ(d.date, "2025-03-02");
  ASSERT_EQ(d.models.size(), 3u);
  EXPECT_EQ(d.models[0].model, "claude-opus-4");
  EXPECT_EQ(d.models[1].model, "claude-sonnet-4");
  EXPECT_EQ(d.models[2].model, kUnknownModel);
  EXPECT_EQ(d.hour_tokens[9], 7u);
  EXPECT_EQ(d.hour_tokens[15], 8u);

  FamilyUsage west = scan_claude_usage(dir.path(), date::locate_zone("America/Los_Angeles"));
  ASSERT_EQ(west.days.size(), 1u);
  EXPECT_EQ(west.days[0].date, "2025-03-01");
}

TEST(ClaudeUsageScan, LinkedFoldersAreNotFollowedAndAMissingRootIsEmpty) {
  testkit::TempDir dir;
  testkit::TempDir elsewhere;
  testkit::write_file(elsewhere / "proj" / "s.jsonl", lines({assistant("a", "m", tokens(5, 5))}));
  testkit::write_file(elsewhere / "sess" / "subagents" / "a.jsonl", lines({assistant("b", "m", tokens(5, 5))}));
  fs::create_directories(dir / "root" / "p");
  fs::create_directory_symlink(elsewhere / "proj", dir / "root" / "linked-project");
  fs::create_directory_symlink(elsewhere / "sess", dir / "root" / "p" / "linked-session");
  fs::create_directory_symlink(dir / "root", dir / "root" / "p" / "loop");
  FamilyUsage got = scan_claude_usage(dir / "root", test::utc());
  EXPECT_TRUE(got.days.empty());
  EXPECT_TRUE(got.sessions.empty());

  FamilyUsage none = scan_claude_usage(dir / "missing", test::utc());
  EXPECT_TRUE(none.days.empty());
  EXPECT_TRUE(none.sessions.empty());
}

TEST(ClaudeUsageScan, MessageUsageOfOneLine) {
  auto u = claude_message_usage(assistant("a", "claude-haiku", tokens(3, -1, 2.0, 4)).dump());
  ASSERT_TRUE(u);
  EXPECT_EQ(u->model, "claude-haiku");
  EXPECT_EQ(u->input, 3u);
  EXPECT_EQ(u->output, 0u);
  EXPECT_EQ(u->cache_read, 0u);
  EXPECT_EQ(u->cache_creation, 4u);
  EXPECT_FALSE(claude_message_usage("{not json"));
}

}  // namespace
}  // namespace tw::usage
