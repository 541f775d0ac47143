// A short run of the event soak (scripts/soak runs ten minutes): a fake `claude` streams
// a steady 100,000 text deltas a minute into one task while a page stays connected, and
// the page must see every delta once and in order, then the end of the turn.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "support/program.h"
#include "support/ws_client.h"

namespace tw::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;

TEST(EventSoakTest, EveryDeltaOfASteadyStreamArrivesOnceInOrder) {
  const double seconds = std::getenv("TW_EVENT_SOAK_SECONDS") ? std::atof(std::getenv("TW_EVENT_SOAK_SECONDS")) : 20;
  const long expected = static_cast<long>(seconds * 100000 / 60);
  TempDir dir;
  fs::create_directories(dir.path() / "project");
  Program program(dir.path(), {},
                  {{"FAKE_PACED_PER_MINUTE", "100000"}, {"FAKE_PACED_SECONDS", std::to_string(seconds)}});
  WsClient ws(program.port(), window_options(program));
  auto ok = [&](const std::string& cmd, const Json& args) { return ws.ok(cmd, args, 30s); };
  ok("set_cli_path", {{"kind", "claude"}, {"value", std::string(TW_SOURCE_DIR) + "/bench/soak/fake_paced_claude"}});
  const int64_t workspace = ok("open_workspace", {{"path", (dir.path() / "project").string()}})["id"];
  const int64_t task = ok("create_task", {{"workspaceId", workspace},
                                          {"title", "soak"},
                                          {"model", "sonnet"},
                                          {"effort", "high"},
                                          {"permissionMode", "bypassPermissions"},
                                          {"cliKind", "claude"}})["id"];
  Json part = {{"kind", "text"}, {"text", "stream"}};
  ok("send_message", {{"taskId", task}, {"parts", {part}}, {"displaySegments", {part}}});

  const std::string name = "event/" + std::to_string(task);
  long next = 0;
  bool ended = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds + 60);
  while (!ended && std::chrono::steady_clock::now() < deadline) {
    auto e = ws.next_event(5s);
    if (!e) continue;
    if ((*e)["event"] == "task/status" && (*e)["payload"]["taskId"] == task) {
      ended = (*e)["payload"]["status"] == "success";
      continue;
    }
    if ((*e)["event"] != name) continue;
    const Json& p = (*e)["payload"];
    const std::string kind = p.value("kind", "");
    const std::string text = p.value("text", "");
    if ((kind != "assistant_text" && kind != "assistant_delta") || text.size() < 3 || text[0] != 's') continue;
    const long n = std::atol(text.c_str() + 1);
    ASSERT_EQ(n, next) << "a delta lost, repeated or out of order";
    ++next;
  }
  EXPECT_TRUE(ended) << "the turn did not end";
  EXPECT_EQ(next, expected);
}

}  // namespace
}  // namespace tw::testing
