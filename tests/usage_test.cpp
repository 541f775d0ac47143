// usage_aggregate through the running program's WebSocket, over a fixture home of session
// files (Claude Code, Codex, Kimi Code and Pi, with the bad input each scan must survive),
// compared with the totals a separate jq implementation computes from the same files.
#include <gtest/gtest.h>

#include <cstdio>

#include "support/program.h"
#include "support/testkit.h"
#include "support/ws_client.h"

namespace tw::testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

const fs::path kUsageDir = fs::path(TW_SOURCE_DIR) / "tests" / "usage";

// Standard output of a shell command line built only from our own paths.
std::string capture(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  int status = ::pclose(p);
  EXPECT_EQ(status, 0) << command;
  return out;
}

// The report's days in the reference's shape: {cli: {date: {hour_tokens, models, message_count}}}.
Json days_by_family(const Json& report) {
  Json out = Json::object();
  for (const auto& cli : report["clis"]) {
    Json days = Json::object();
    for (const auto& d : cli["days"]) {
      Json models = Json::object();
      for (const auto& m : d["models"]) {
        models[m["model"].get<std::string>()] = {{"input", m["input"]},
                                                 {"output", m["output"]},
                                                 {"cache_read", m["cache_read"]},
                                                 {"cache_creation", m["cache_creation"]}};
      }
      days[d["date"].get<std::string>()] = {
          {"hour_tokens", d["hour_tokens"]}, {"models", models}, {"message_count", d["message_count"]}};
    }
    out[cli["cli"].get<std::string>()] = days;
  }
  return out;
}

class UsageAggregateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = root_.path() / "home";
    fs::create_directories(home_);
    fs::copy(kUsageDir / "fixture_home", home_, fs::copy_options::recursive);
    // A link to a folder full of usage: neither the scan nor `find` follows it.
    testkit::write_file(root_.path() / "outside" / "shop-copy" / "s.jsonl",
                        R"({"type":"assistant","timestamp":"2025-03-02T07:30:05Z","message":{"id":"linked_1",)"
                        R"("model":"linked-model","usage":{"input_tokens":5,"output_tokens":5}}})"
                        "\n");
    testkit::write_file(root_.path() / "outside" / "subagents" / "a.jsonl",
                        R"({"type":"assistant","timestamp":"2025-03-02T07:30:05Z","message":{"id":"linked_2",)"
                        R"("model":"linked-model","usage":{"input_tokens":5,"output_tokens":5}}})"
                        "\n");
    fs::create_directory_symlink(root_.path() / "outside" / "shop-copy", home_ / ".claude" / "projects" / "linked");
    fs::create_directory_symlink(root_.path() / "outside", home_ / ".claude" / "projects" / "-home-dev-shop" / "loop");
    program_ = std::make_unique<Program>(root_.path(), std::vector<std::string>{},
                                         std::map<std::string, std::string>{{"TZ", kZone}});
    ws_ = std::make_unique<WsClient>(program_->port(), window_options(*program_));
  }

  Json report(bool include_pi) {
    return ws_->ok("usage_aggregate", {{"includePi", include_pi}}, 60s);
  }

  static constexpr const char* kZone = "Asia/Shanghai";
  TempDir root_;
  fs::path home_;
  std::unique_ptr<Program> program_;
  std::unique_ptr<WsClient> ws_;
};

TEST_F(UsageAggregateTest, EqualsTheJqTotalsOfTheSameFiles) {
  Json got = report(true);
  std::vector<std::string> clis;
  for (const auto& c : got["clis"]) clis.push_back(c["cli"]);
  EXPECT_EQ(clis, (std::vector<std::string>{"claude", "codex", "kimi", "pi"}));

  Json want = Json::parse(capture("TZ=" + std::string(kZone) + " " + (kUsageDir / "usage_totals.sh").string() + " '" +
                                  home_.string() + "'"));
  Json ours = days_by_family(got);
  for (const char* cli : {"claude", "codex", "kimi", "pi"}) {
    SCOPED_TRACE(cli);
    EXPECT_FALSE(want[cli].empty());
    EXPECT_EQ(ours[cli], want[cli]) << "ours: " << ours[cli].dump() << "\njq:   " << want[cli].dump();
  }

  // Spot checks that the fixture exercises what it is meant to.
  const Json& claude = ours["claude"];
  EXPECT_EQ(claude["2025-03-02"]["models"]["claude-sonnet-4-5"]["input"], 120);  // msg_01 once of four
  EXPECT_EQ(claude["2025-03-02"]["message_count"], 3);  // one prompt id twice, two messages
  EXPECT_EQ(claude["2025-03-03"]["models"]["claude-sonnet-4-5"]["input"], 11);
  // A session file with bytes that are not UTF-8 counts for nothing, its good lines neither.
  EXPECT_FALSE(claude.contains("2025-03-06"));
  EXPECT_FALSE(ours["codex"].contains("2025-03-06"));
  EXPECT_EQ(ours["codex"]["2025-03-03"]["models"]["gpt-5.5"]["input"], 600);  // drops rebase, undated totals never booked
  EXPECT_EQ(ours["kimi"]["2025-03-07"]["message_count"], 5);  // prompt + four main records (one all-zero)
  EXPECT_FALSE(claude["2025-03-02"]["models"].contains("linked-model"));
  // The real Codex CLI printed "tokens used 2,563" for the two turns of its rollout.
  const Json& codex_day = ours["codex"]["2026-12-18"]["models"]["gpt-5.4"];
  EXPECT_EQ(codex_day["input"].get<uint64_t>() + codex_day["output"].get<uint64_t>() +
                codex_day["cache_read"].get<uint64_t>(),
            2400u + 163u + 1200u);
  size_t sessions = 0;
  for (const auto& c : got["clis"]) sessions += c["sessions"].size();
  EXPECT_EQ(sessions, 3u + 3u + 1u + 2u);  // claude, codex, kimi, pi

  Json without_pi = report(false);
  EXPECT_EQ(without_pi["clis"].size(), 3u);
}

}  // namespace
}  // namespace tw::testing
