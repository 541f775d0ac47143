#include "drivers/kimi/kimi.h"

#include "tasks/lifecycle/test_util.h"

namespace tw::task_cmds::testing {
namespace {

// Kimi Code wire records, as its wire.jsonl holds them.
std::string prompt(const std::string& text) {
  return Json{{"type", "turn.prompt"}, {"origin", {{"kind", "user"}}}, {"input", {{{"text", text}}}}}.dump();
}
std::string loop(Json event) { return Json{{"type", "context.append_loop_event"}, {"event", std::move(event)}}.dump(); }
std::string say(const std::string& text) {
  return loop({{"type", "content.part"}, {"part", {{"type", "text"}, {"text", text}}}});
}
std::string tool_call(const std::string& id, const std::string& name) {
  return loop({{"type", "tool.call"}, {"toolCallId", id}, {"name", name}, {"args", Json::object()}});
}
std::string result(const std::string& id, const std::string& output) {
  return loop({{"type", "tool.result"}, {"toolCallId", id}, {"result", {{"output", output}, {"isError", false}}}});
}

class KimiHistoryTest : public CommandTest {
 protected:
  fs::path kimi_home() { return home_ / ".kimi-code"; }
  // "role: text" of each entry, with "@parent" for entries under a tool call.
  static std::vector<std::string> summary(const Json& history) {
    std::vector<std::string> out;
    for (const auto& m : history) {
      std::string s = m["role"].get<std::string>() + ": " + m.value("text", m.value("name", ""));
      if (m.contains("parentToolUseId")) s += " @" + m["parentToolUseId"].get<std::string>();
      out.push_back(s);
    }
    return out;
  }
  ScopedUnsetEnv no_kimi_home_{"KIMI_CODE_HOME"};
};

TEST_F(KimiHistoryTest, SessionFolderFromIndexThenSessionsFolder) {
  fs::path live = root_ / "live";
  fs::path fallback = kimi_home() / "sessions" / "group-a" / "s-fallback";
  fs::create_directories(live);
  fs::create_directories(fallback);
  write_file(kimi_home() / "session_index.jsonl",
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
    EXPECT_EQ(kimi::read_kimi_session_index(c.id), c.want);
  }
}

TEST_F(KimiHistoryTest, SubAgentParentsFromAgentResults) {
  auto entries = session::parse_kimi_wire_text(lines({
      tool_call("c1", "Agent"), result("c1", "started\n  agent_id: \"sub-1\"  \r\nagent_id: other"),
      tool_call("c2", "Shell"), result("c2", "agent_id: sub-2"),  // not an Agent call
      tool_call("c3", "Agent"), result("c3", "agent_id:\nagent_id: sub-3"),
      tool_call("c4", "Agent"), result("c4", "agent_id: sub-1"),  // relinks sub-1
  }));
  EXPECT_EQ(kimi::kimi_subagent_parents(entries),
            (std::map<std::string, std::string>{{"sub-1", "c4"}, {"sub-3", "c3"}}));
}

TEST_F(KimiHistoryTest, LoadHistoryMainThenSubAgents) {
  auto ws = add_workspace(root_ / "ws");
  auto task = add_task(ws.id, store::CliKind::kKimi);
  {
    auto conn = state_->db->lock();
    store::set_kimi_session_id(*conn, task.id, "k1");
  }
  // A session that Kimi Code has not written yet is an empty history.
  EXPECT_EQ(ok("load_history", {{"taskId", task.id}}), Json::array());

  fs::path agents = kimi_home() / "sessions" / "g" / "k1" / "agents";
  write_file(agents / "main" / "wire.jsonl",
             lines({prompt("look around"), tool_call("c1", "Agent"), result("c1", "agent_id: helper"), say("done")}));
  write_file(agents / "helper" / "wire.jsonl", lines({prompt("read the files"), say("two files")}));
  fs::create_directories(agents / "empty");  // no wire.jsonl: adds nothing
  Json history = ok("load_history", {{"taskId", task.id}});
  EXPECT_EQ(summary(history), (std::vector<std::string>{"user: look around", "tool_call: Agent", "assistant: done",
                                                        "user: read the files", "assistant: two files @c1"}))
      << history.dump();
}

}  // namespace
}  // namespace tw::task_cmds::testing
