#include <gtest/gtest.h>

#include "drivers/kimi/kimi.h"
#include "support/testkit.h"

namespace tw::kimi {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Kimi Code wire records, as its wire.jsonl holds them.
std::string loop(Json event) { return Json{{"type", "context.append_loop_event"}, {"event", std::move(event)}}.dump(); }
std::string tool_call(const std::string& id, const std::string& name) {
  return loop({{"type", "tool.call"}, {"toolCallId", id}, {"name", name}, {"args", Json::object()}});
}
std::string result(const std::string& id, const std::string& output) {
  return loop({{"type", "tool.result"}, {"toolCallId", id}, {"result", {{"output", output}, {"isError", false}}}});
}
std::string lines(std::initializer_list<std::string> ls) {
  std::string out;
  for (const auto& l : ls) out += l + "\n";
  return out;
}

class KimiSessionFilesTest : public ::testing::Test {
 protected:
  fs::path kimi_home() { return home_ / ".kimi-code"; }
  testkit::TempDir tmp_{"tw-kimi"};
  fs::path root_ = tmp_.path();
  fs::path home_ = root_ / "home";
  testkit::ScopedEnv home_env_{"HOME", home_.string()};
  testkit::ScopedEnv no_kimi_home_{"KIMI_CODE_HOME", std::nullopt};
};

TEST_F(KimiSessionFilesTest, SessionFolderFromIndexThenSessionsFolder) {
  fs::path live = root_ / "live";
  fs::path fallback = kimi_home() / "sessions" / "group-a" / "s-fallback";
  fs::create_directories(live);
  fs::create_directories(fallback);
  testkit::write_file(kimi_home() / "session_index.jsonl",
                      lines({Json{{"sessionId", "s1"}, {"sessionDir", live.string()}}.dump(), "not json",
                             Json{{"sessionId", "s1"}, {"sessionDir", (root_ / "removed").string()}}.dump() + "\r",
                             Json{{"sessionId", "S1"}, {"sessionDir", fallback.string()}}.dump()}));
  struct Case {
    std::string id;
    std::optional<fs::path> want;
  };
  const Case cases[] = {
      {"s1", live},                  // the last line names a folder that is gone
      {"s-fallback", fallback},      // not indexed: found below a group folder
      {"S-FALLBACK", std::nullopt},  // letter case matters
      {"..", std::nullopt},          // never a folder outside the sessions
      {"nothing", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(read_kimi_session_index(c.id), c.want);
  }
}

TEST_F(KimiSessionFilesTest, SubAgentParentsFromAgentResults) {
  auto entries = session::parse_kimi_wire_text(lines({
      tool_call("c1", "Agent"), result("c1", "started\n  agent_id: \"sub-1\"  \r\nagent_id: other"),
      tool_call("c2", "Shell"), result("c2", "agent_id: sub-2"),  // not an Agent call
      tool_call("c3", "Agent"), result("c3", "agent_id:\nagent_id: sub-3"),
      tool_call("c4", "Agent"), result("c4", "agent_id: sub-1"),  // relinks sub-1
  }));
  EXPECT_EQ(kimi_subagent_parents(entries),
            (std::map<std::string, std::string>{{"sub-1", "c4"}, {"sub-3", "c3"}}));
}

}  // namespace
}  // namespace tw::kimi
