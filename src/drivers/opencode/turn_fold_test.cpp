#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "drivers/opencode/opencode.h"

namespace tw::opencode {
namespace {

namespace ev = session::ev;

std::vector<std::string> texts(const std::vector<DisplayEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(session::serialize_display_event(e));
  return out;
}

Json event(const char* type, Json properties) { return {{"type", type}, {"properties", std::move(properties)}}; }

Json text_delta(const char* session, const char* part, const char* text) {
  return event("message.part.delta", {{"sessionID", session}, {"partID", part}, {"field", "text"}, {"delta", text}});
}
Json text_done(const char* session, const char* part, const char* text) {
  return event("message.part.updated",
               {{"sessionID", session}, {"part", {{"id", part}, {"type", "text"}, {"text", text}, {"time", {{"end", 1}}}}}});
}
Json tool_part(const char* session, const char* call, const char* tool, const char* status, Json extra = Json::object()) {
  Json state = {{"status", status}, {"input", {{"command", "ls"}}}};
  state.update(extra);
  return event("message.part.updated", {{"sessionID", session},
                                        {"part", {{"id", std::string("prt_") + call}, {"type", "tool"}, {"tool", tool},
                                                  {"callID", call}, {"sessionID", session}, {"state", state}}}});
}

// Events of a session that is neither the task's own nor one of its sub-agents' map to
// nothing, whatever form they carry their session in: above all no `init` that would
// replace the task's stored session id.
TEST(OpencodeTurnFold, ForeignSessionEventsMapToNothing) {
  struct Case {
    const char* name;
    Json event;
  } cases[] = {
      {"session.created of another task", event("session.created", {{"info", {{"id", "ses_other"}}}})},
      {"session.updated of another task", event("session.updated", {{"sessionID", "ses_other"}, {"info", {{"id", "ses_other"}}}})},
      {"idle of another task", event("session.idle", {{"sessionID", "ses_other"}})},
      {"error of another task", event("session.error", {{"sessionID", "ses_other"}, {"error", {{"name", "X"}}}})},
      {"text of another task, session only in the part",
       event("message.part.updated", {{"part", {{"id", "p"}, {"type", "text"}, {"sessionID", "ses_other"}, {"text", "x"},
                                                {"time", {{"end", 1}}}}}})},
      {"delta of another task", text_delta("ses_other", "p", "x")},
      {"tool of another task", tool_part("ses_other", "c9", "bash", "running")},
      {"permission of another task", event("permission.asked", {{"id", "per"}, {"sessionID", "ses_other"}, {"permission", "bash"}})},
      {"question of another task", event("question.asked", {{"id", "q"}, {"sessionID", "ses_other"}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OpencodeTurnFold fold("ses_own");
    TurnStep step = fold.on_event(c.event);
    EXPECT_TRUE(step.emit.empty());
    EXPECT_FALSE(step.session_id);
    EXPECT_FALSE(step.end);
    EXPECT_FALSE(step.permission);
  }
}

TEST(OpencodeTurnFold, OwnSessionInitEndAndUsage) {
  OpencodeTurnFold fold("ses_own");
  EXPECT_EQ(fold.on_event(event("session.updated", {{"info", {{"id", "ses_own"}}}})).session_id, "ses_own");
  Json tokens1 = {{"input", 1}, {"output", 1}};
  Json tokens2 = {{"input", 2}, {"output", 3}};
  for (const Json& t : {tokens1, tokens2}) {
    auto step = fold.on_event(event("message.part.updated", {{"sessionID", "ses_own"}, {"part", {{"type", "step-finish"}, {"tokens", t}}}}));
    EXPECT_TRUE(step.emit.empty());
  }
  auto end = fold.on_event(event("session.idle", {{"sessionID", "ses_own"}}));
  EXPECT_EQ(end.end, false);
  auto usage = fold.take_pending_usage();
  ASSERT_TRUE(usage);
  EXPECT_EQ(usage->input_tokens, 2u);
  EXPECT_EQ(usage->output_tokens, 3u);
  EXPECT_FALSE(fold.take_pending_usage());
  EXPECT_EQ(fold.on_event(event("session.error", {{"sessionID", "ses_own"}})).end, true);
  // Events that carry no session at all count as the task's own.
  EXPECT_EQ(fold.on_event(event("session.idle", Json::object())).end, false);
}

TEST(OpencodeTurnFold, StreamedTextIsFoldedAndTheRepeatDropped) {
  OpencodeTurnFold fold("s");
  std::vector<DisplayEvent> all;
  auto feed = [&](const Json& e) {
    for (auto& x : fold.on_event(e).emit) all.push_back(std::move(x));
  };
  feed(event("message.part.updated", {{"sessionID", "s"}, {"part", {{"id", "r1"}, {"type", "reasoning"}, {"text", ""}}}}));
  feed(event("message.part.delta", {{"sessionID", "s"}, {"partID", "r1"}, {"field", "text"}, {"delta", "think"}}));
  feed(event("message.part.updated",
             {{"sessionID", "s"}, {"part", {{"id", "r1"}, {"type", "reasoning"}, {"text", "think"}, {"time", {{"end", 1}}}}}}));
  for (const char* piece : {"a", "b", "c"}) feed(text_delta("s", "t1", piece));
  feed(text_done("s", "t1", "abc"));
  feed(text_done("s", "t2", "whole"));  // arrived only finished
  for (int i = 0; i < 3; ++i) feed(tool_part("s", "c1", "bash", "running"));
  feed(tool_part("s", "c1", "bash", "completed", {{"output", "ok"}}));
  EXPECT_EQ(texts(all), (std::vector<std::string>{
                            R"({"kind":"thinking","text":"think"})",
                            R"({"kind":"assistant_text","text":"a"})",
                            R"({"kind":"assistant_text","text":"b"})",
                            R"({"kind":"assistant_text","text":"c"})",
                            R"({"kind":"assistant_text","text":"whole"})",
                            R"({"kind":"tool_use","tool_use_id":"c1","name":"Bash","input":{"command":"ls"}})",
                            R"({"kind":"tool_result","tool_use_id":"c1","content":"ok","is_error":false})",
                        }));
}

TEST(OpencodeTurnFold, ChildSessionEventsAreTaggedAndNeverEndTheTurn) {
  OpencodeTurnFold fold("s");
  // Before the task tool reports its child, the child's events are foreign.
  EXPECT_TRUE(fold.on_event(text_done("kid", "k0", "early")).emit.empty());
  auto start = fold.on_event(tool_part("s", "call_t", "task", "running", {{"metadata", {{"sessionId", "kid"}}}}));
  ASSERT_EQ(start.emit.size(), 1u);
  EXPECT_FALSE(session::display_event_to_value(start.emit[0]).contains("parentToolUseId"));
  // A second task part naming another child for the same session id keeps the first.
  fold.on_event(tool_part("s", "call_other", "task", "running", {{"metadata", {{"sessionId", "kid"}}}}));

  std::vector<DisplayEvent> child;
  auto feed = [&](const Json& e) {
    TurnStep step = fold.on_event(e);
    EXPECT_FALSE(step.end);
    EXPECT_FALSE(step.session_id);
    for (auto& x : step.emit) child.push_back(std::move(x));
    return step;
  };
  feed(event("session.created", {{"sessionID", "kid"}, {"info", {{"id", "kid"}, {"parentID", "s"}}}}));
  feed(text_delta("kid", "k1", "hi"));
  feed(text_done("kid", "k1", "hi"));
  feed(tool_part("kid", "c_k", "read", "running"));
  feed(event("message.part.updated", {{"sessionID", "kid"}, {"part", {{"type", "step-finish"}, {"tokens", {{"input", 9}}}}}}));
  auto perm = feed(event("permission.asked", {{"id", "per_k"}, {"sessionID", "kid"}, {"permission", "bash"}}));
  feed(event("session.idle", {{"sessionID", "kid"}}));
  ASSERT_TRUE(perm.permission);
  EXPECT_EQ(perm.permission->session_id, "kid");
  EXPECT_EQ(perm.permission->request_id, "per_k");
  EXPECT_EQ(texts(child), (std::vector<std::string>{
                              R"({"kind":"assistant_text","text":"hi","parentToolUseId":"call_t"})",
                              R"({"kind":"tool_use","tool_use_id":"c_k","name":"Read","input":{"command":"ls"},"parentToolUseId":"call_t"})",
                              R"({"kind":"permission_request","request_id":"per_k","tool_name":"bash","input":null})",
                          }));
  EXPECT_FALSE(fold.take_pending_usage());
}

TEST(FoldStreamDelta, Cases) {
  StreamFlags flags;
  EXPECT_TRUE(fold_stream_delta(ev::AssistantText{"x", {}}, flags));
  EXPECT_TRUE(fold_stream_delta(ev::AssistantDelta{"x", {}}, flags));
  EXPECT_TRUE(flags.text_streamed);
  EXPECT_TRUE(fold_stream_delta(ev::ThinkingDelta{"t", {}}, flags));
  // A tool call between the delta and the finished text clears the flags, so the
  // finished text is shown: OpenCode opens a new text part after a tool.
  EXPECT_TRUE(fold_stream_delta(ev::ToolUse{"c", "Bash", Json(), {}}, flags));
  EXPECT_FALSE(flags.text_streamed);
  EXPECT_TRUE(fold_stream_delta(ev::AssistantText{"x", {}}, flags));
  EXPECT_TRUE(fold_stream_delta(ev::Thinking{"t", {}}, flags));
  auto kept = fold_stream_delta(ev::SystemNote{"n", {}}, flags);
  ASSERT_TRUE(kept);
  EXPECT_TRUE(std::holds_alternative<ev::SystemNote>(*kept));
}

TEST(WrapChildSessionEvent, DropsEndsAndTagsTheRest) {
  EXPECT_FALSE(wrap_child_session_event(ev::Init{"k"}, "p"));
  EXPECT_FALSE(wrap_child_session_event(ev::Result{true}, "p"));
  EXPECT_FALSE(wrap_child_session_event(ev::UsageReport{}, "p"));
  auto tagged = wrap_child_session_event(ev::ToolResult{"c", "out", false, std::string("old")}, "p");
  ASSERT_TRUE(tagged);
  EXPECT_EQ(std::get<ev::ToolResult>(*tagged).parent_tool_use_id, "p");
  auto note = wrap_child_session_event(ev::SystemNote{"n", {}}, "p");
  ASSERT_TRUE(note);
  EXPECT_EQ(session::serialize_display_event(*note), R"({"kind":"system_note","text":"n"})");
}

}  // namespace
}  // namespace tw::opencode
