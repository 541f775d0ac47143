// The board through the running program over the WebSocket, its loop ticking every 200 ms:
// a pending card becomes a task in a new worktree and branch of a temporary repository, its
// text reaches the fake `claude`, the card goes in progress and, once the turn ends, to
// review; a failing dispatch leaves the error on the card; deleting the card ends its task
// and removes the worktree the dispatch made.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "support/agent_task.h"
#include "support/testkit.h"

namespace tw::testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

class Board : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(log_);
    testkit::init_repo(repo_);
    const Json text = {{"kind", "text"}, {"text", "做好了"}};
    const Json scenario = {{"runs", Json::array({Json::array({
                                        Json{{"read", "user"}, {"echo", true}},
                                        Json{{"write", {{"type", "system"}, {"subtype", "init"}, {"session_id", "sess-board"}}}},
                                        Json{{"write", {{"type", "assistant"}, {"message", {{"role", "assistant"}, {"content", Json::array({text})}}}}}},
                                        Json{{"write", {{"type", "result"}, {"subtype", "success"}, {"is_error", false}}}},
                                    })})}};
    std::ofstream(dir_.path() / "scenario.json") << scenario.dump();
  }
  std::map<std::string, std::string> env() {
    return {{"FAKE_CLAUDE_SCENARIO", (dir_.path() / "scenario.json").string()},
            {"FAKE_CLAUDE_LOG", log_.string()},
            {"TARNWHEEL_SCHEDULER_PERIOD_MS", "200"}};
  }
  Json input(int64_t ws, const std::string& title, bool worktree) {
    return {{"title", title},      {"description", "实现 " + title}, {"column", "pending"},
            {"priority", "high"},  {"tags", Json::array({"x"})},     {"workspaceId", ws},
            {"useWorktree", worktree}, {"cliKind", "claude"}};
  }
  Json card_of(AgentTask& t, int64_t id) {
    for (const auto& c : t.ok("board_list_cards", Json::object())) {
      if (c["id"] == id) return c;
    }
    return nullptr;
  }
  // Polls the card until `pred` holds.
  Json wait_card(AgentTask& t, int64_t id, const std::function<bool(const Json&)>& pred) {
    Json c;
    testkit::eventually([&] { return pred(c = card_of(t, id)); }, 30s);
    return c;
  }

  testkit::TempDir dir_{"tw-board-it"};
  fs::path log_ = dir_.path() / "fake-log";
  fs::path repo_ = dir_.path() / "repo";
  fs::path cli_ = fs::path(TW_SOURCE_DIR) / "tests/fakes/claude/claude";
};

TEST_F(Board, ACardRunsInItsOwnWorktreeAndComesBackForReview) {
  AgentTask t(dir_.path(), repo_, cli_, env());
  const int64_t ws = t.task_row()["workspace_id"];
  const int64_t id = t.ok("board_create_card", {{"input", input(ws, "登录页", true)}})["id"];
  t.ok("board_add_comment", {{"cardId", id}, {"body", "用中文"}, {"moveToPending", false}});
  Json card = wait_card(t, id, [](const Json& c) { return c["column"] == "review"; });
  ASSERT_EQ(card["column"], "review") << card.dump() << t.program().stderr_text();
  EXPECT_EQ(card["lastError"], nullptr);
  EXPECT_EQ(card["queuedComments"], 0);
  ASSERT_TRUE(card["taskWorktreePath"].is_string());
  const std::string wt = card["taskWorktreePath"];
  EXPECT_TRUE(std::regex_match(wt, std::regex(".*/repo/\\.claude/worktrees/wt-[0-9a-f]{8}"))) << wt;
  EXPECT_EQ(testkit::git(wt, {"rev-parse", "--abbrev-ref", "HEAD"}), fs::path(wt).filename().string() + "\n");
  auto lines = testkit::read_jsonl(log_ / "stdin.jsonl");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0]["line"].get<std::string>().find("实现 登录页\\n\\n## 补充评论\\n用中文"), std::string::npos)
      << lines[0]["line"];
  auto starts = testkit::read_jsonl(log_ / "starts.jsonl");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0]["cwd"], wt);
  // Its task ran and ended on its way (the events wait in order).
  const int64_t task = card["taskId"];
  for (const char* status : {"running", "success"}) {
    t.wait_event([&](const Json& e) {
      return e["event"] == "task/status" && e["payload"]["taskId"] == task && e["payload"]["status"] == status;
    }, status, 5s);
  }

  // Deleting the card ends its task and removes the worktree it made.
  t.ok("board_delete_card", {{"cardId", id}});
  EXPECT_FALSE(fs::exists(wt));
  EXPECT_EQ(card_of(t, id), nullptr);
}

TEST_F(Board, AFailedDispatchLeavesItsErrorOnTheCard) {
  AgentTask t(dir_.path(), repo_, "/nonexistent/claude", env());
  const int64_t ws = t.task_row()["workspace_id"];
  const int64_t id = t.ok("board_create_card", {{"input", input(ws, "x", false)}})["id"];
  Json card = wait_card(t, id, [](const Json& c) { return c["lastError"].is_string(); });
  EXPECT_EQ(card["column"], "review");
  EXPECT_FALSE(card["lastError"].get<std::string>().empty());
  EXPECT_TRUE(card["taskId"].is_number());
  EXPECT_NE(t.program().stderr_text().find("[board] dispatch card " + std::to_string(id) + " failed: "), std::string::npos);
}

}  // namespace
}  // namespace tw::testing
