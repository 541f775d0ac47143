// Turns recorded from the real OpenCode CLI (tests/peers/record_opencode.py): the raw
// /event stream of each turn and the session's stored messages afterwards.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "base/http/http.h"
#include "drivers/opencode/opencode.h"

namespace tw::opencode {
namespace {

namespace ev = session::ev;
namespace hist = session::hist;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

fs::path testdata(const std::string& name) { return fs::path(TW_OPENCODE_TESTDATA) / name; }

// Event types the driver reads nothing from on purpose (status, bookkeeping and
// diff notices); anything else that maps to nothing is a new kind to look at.
const std::set<std::string> kIgnoredTypes = {
    "server.connected", "server.heartbeat", "session.status", "session.diff", "message.updated",
    "permission.replied", "file.edited", "file.watcher.updated", "lsp.updated", "lsp.client.diagnostics",
    "project.updated", "vcs.branch.updated", "session.compacted", "message.removed", "message.part.removed",
    "todo.updated", "installation.updated", "catalog.updated", "integration.updated", "plugin.added",
    "reference.updated", "question.replied", "question.rejected", "command.executed",
};

struct LiveTurn {
  std::vector<DisplayEvent> emitted;
  std::vector<TurnStep::Permission> permissions;
  std::vector<TurnStep::Question> questions;
  std::vector<std::string> settled;
  size_t heartbeats_as_activity = 0;
  std::optional<bool> end;
  std::set<std::string> unmapped_types;
  std::optional<session::Usage> usage;
};

// Feeds the capture in uneven chunks, as a socket would deliver it, up to the turn's end.
LiveTurn replay(const std::string& capture, const std::string& own_session) {
  LiveTurn live;
  std::set<std::string> seen, mapped;
  OpencodeTurnFold fold(own_session);
  http::SseLineReader reader;
  size_t pos = 0, step = 1;
  while (pos < capture.size() && !live.end) {
    size_t n = std::min(capture.size() - pos, step);
    reader.feed(std::string_view(capture).substr(pos, n), [&](std::string_view line) {
      if (live.end) return;
      auto event = opencode_data_line(line);
      if (!event) return;
      std::string type = (*event)["type"].is_string() ? (*event)["type"].get<std::string>() : "";
      seen.insert(type);
      if (!map_opencode_event(*event, {}).empty()) mapped.insert(type);
      TurnStep s = fold.on_event(*event);
      for (auto& e : s.emit) live.emitted.push_back(std::move(e));
      if (s.permission) live.permissions.push_back(*s.permission);
      if (s.question) live.questions.push_back(*s.question);
      if (s.settled) live.settled.push_back(*s.settled);
      if (s.activity && type == "server.heartbeat") ++live.heartbeats_as_activity;
      if (s.end) live.end = s.end;
    });
    pos += n;
    step = step * 3 % 4093 + 1;
  }
  live.usage = fold.take_pending_usage();
  // A kind counts as read when at least one of its events mapped to something.
  for (const auto& type : seen) {
    if (!mapped.count(type) && !kIgnoredTypes.count(type)) live.unmapped_types.insert(type);
  }
  return live;
}

struct Cards {
  std::string text;
  std::string thinking;
  std::vector<std::string> tools;  // "id name input | result | error"
};

Cards live_cards(const std::vector<DisplayEvent>& events) {
  Cards c;
  std::map<std::string, std::string> uses;
  std::vector<std::string> order;
  for (const auto& e : events) {
    if (auto* t = std::get_if<ev::AssistantText>(&e); t && !t->parent_tool_use_id) c.text += t->text;
    if (auto* t = std::get_if<ev::Thinking>(&e); t && !t->parent_tool_use_id) c.thinking += t->text;
    if (auto* u = std::get_if<ev::ToolUse>(&e); u && !u->parent_tool_use_id) {
      uses[u->tool_use_id] = u->tool_use_id + " " + u->name + " " + u->input->dump();
      order.push_back(u->tool_use_id);
    }
    if (auto* r = std::get_if<ev::ToolResult>(&e); r && !r->parent_tool_use_id) {
      c.tools.push_back(uses[r->tool_use_id] + " | " + r->content + " | " + (r->is_error ? "error" : "ok"));
    }
  }
  return c;
}

Cards loaded_cards(const std::vector<HistoryEntry>& entries) {
  Cards c;
  for (const auto& e : entries) {
    if (auto* a = std::get_if<hist::Assistant>(&e)) c.text += a->text;
    if (auto* t = std::get_if<hist::Thinking>(&e)) c.thinking += t->text;
    if (auto* t = std::get_if<hist::ToolCall>(&e)) {
      c.tools.push_back(t->tool_use_id + " " + t->name + " " + t->input.value().dump() + " | " + t->result.value_or("") +
                        " | " + (t->is_error ? "error" : "ok"));
    }
  }
  return c;
}

struct Fixture {
  std::string name;
  std::vector<Json> messages;
  std::string session;
  LiveTurn live;
  std::vector<HistoryEntry> history;
};

Fixture load(const std::string& name) {
  Fixture f;
  f.name = name;
  Json messages = Json::parse(slurp(testdata(name + ".messages.json")));
  f.messages.assign(messages.begin(), messages.end());
  f.session = messages.at(0).at("info").at("sessionID").get<std::string>();
  f.live = replay(slurp(testdata(name + ".sse")), f.session);
  f.history = opencode_history_from_messages(f.messages);
  return f;
}

const char* kFixtures[] = {"plain", "shell", "shell_denied", "read", "edit", "child"};

TEST(OpencodeFixtures, EveryTurnEndsAndNoKindIsLeftUnmapped) {
  for (const char* name : kFixtures) {
    SCOPED_TRACE(name);
    Fixture f = load(name);
    EXPECT_EQ(f.live.end, false);
    EXPECT_TRUE(f.live.unmapped_types.empty()) << *f.live.unmapped_types.begin();
    EXPECT_TRUE(f.live.usage) << "step-finish tokens reach the turn's usage";
  }
}

TEST(OpencodeFixtures, LiveEqualsLoaded) {
  for (const char* name : kFixtures) {
    SCOPED_TRACE(name);
    Fixture f = load(name);
    Cards live = live_cards(f.live.emitted);
    Cards loaded = loaded_cards(f.history);
    EXPECT_EQ(live.text, loaded.text);
    EXPECT_EQ(live.thinking, loaded.thinking);
    EXPECT_EQ(live.tools, loaded.tools);
    EXPECT_FALSE(live.text.empty());
  }
}

TEST(OpencodeFixtures, WhatEachTurnShows) {
  Fixture plain = load("plain");
  EXPECT_EQ(loaded_cards(plain.history).text, "Hello from the fake model.");
  EXPECT_EQ(loaded_cards(plain.history).thinking, "Thinking about it.");
  ASSERT_TRUE(std::holds_alternative<hist::User>(plain.history.at(0)));
  EXPECT_EQ(std::get<hist::User>(plain.history[0]).text, "Say hello");
  EXPECT_TRUE(std::get<hist::User>(plain.history[0]).started_at_ms);

  Fixture shell = load("shell");
  ASSERT_EQ(shell.live.permissions.size(), 1u);
  EXPECT_EQ(shell.live.permissions[0].session_id, shell.session);
  EXPECT_EQ((*shell.live.permissions[0].record)["tool_name"], "bash");
  EXPECT_EQ((*shell.live.permissions[0].record)["input"]["command"], "echo tw-oc-ok");
  auto shell_tools = loaded_cards(shell.history).tools;
  ASSERT_EQ(shell_tools.size(), 1u);
  EXPECT_NE(shell_tools[0].find(R"(Bash {"command":"echo tw-oc-ok","description":"Print a marker"} | tw-oc-ok)"),
            std::string::npos);

  Fixture denied = load("shell_denied");
  auto denied_tools = loaded_cards(denied.history).tools;
  ASSERT_EQ(denied_tools.size(), 1u);
  EXPECT_TRUE(denied_tools[0].ends_with("| error"));

  Fixture read = load("read");
  auto read_tools = loaded_cards(read.history).tools;
  ASSERT_EQ(read_tools.size(), 1u);
  EXPECT_NE(read_tools[0].find(R"(Read {"file_path":"notes.txt"} | 1	alpha
2	second line | ok)"),
            std::string::npos);

  Fixture edit = load("edit");
  auto edit_tools = loaded_cards(edit.history).tools;
  ASSERT_EQ(edit_tools.size(), 2u);
  EXPECT_NE(edit_tools[1].find(R"(Edit {"file_path":"notes.txt","new_string":"beta","old_string":"alpha"})"),
            std::string::npos);

  Fixture child = load("child");
  auto child_tools = loaded_cards(child.history).tools;
  ASSERT_EQ(child_tools.size(), 1u);
  EXPECT_NE(child_tools[0].find(" Task "), std::string::npos);
  std::string call_id = child_tools[0].substr(0, child_tools[0].find(' '));
  std::string child_text;
  for (const auto& e : child.live.emitted) {
    if (auto* t = std::get_if<ev::AssistantText>(&e); t && t->parent_tool_use_id == call_id) child_text += t->text;
  }
  EXPECT_EQ(child_text, "Child says hi.");
}

// The session a capture's turn ran in: the first session.created of the stream.
std::string capture_session(const std::string& capture) {
  std::istringstream in(capture);
  for (std::string line; std::getline(in, line);) {
    auto event = opencode_data_line(line);
    if (event && (*event)["type"] == "session.created") return (*event)["properties"]["sessionID"];
  }
  return "";
}

// OpenCode 1.19.5's question tool (recorded by the question route's reply and reject) and
// a provider whose package cannot be installed.
TEST(OpencodeFixtures, QuestionsAndAProviderThatCannotStart) {
  for (const char* name : {"question", "question_rejected"}) {
    SCOPED_TRACE(name);
    const std::string capture = slurp(testdata(std::string(name) + ".sse"));
    const std::string session = capture_session(capture);
    ASSERT_FALSE(session.empty());
    LiveTurn live = replay(capture, session);
    EXPECT_EQ(live.end, false);
    EXPECT_TRUE(live.unmapped_types.empty()) << *live.unmapped_types.begin();
    ASSERT_EQ(live.questions.size(), 1u);
    const auto& q = live.questions[0];
    EXPECT_TRUE(q.request_id.starts_with("que_")) << q.request_id;
    EXPECT_EQ(q.session_id, session);
    EXPECT_EQ((*q.questions)[0]["question"], "Which colour?");
    EXPECT_EQ(opencode_question_answers(*q.questions, {{"Which colour?", "Red"}}),
              Json::parse(R"([["Red"]])"));
    // The window is asked, and OpenCode's own report settles it.
    size_t asked = 0;
    for (const auto& e : live.emitted) {
      if (auto* a = std::get_if<ev::AskUserQuestion>(&e)) {
        ++asked;
        EXPECT_EQ(a->request_id, q.request_id);
      }
    }
    EXPECT_EQ(asked, 1u);
    EXPECT_EQ(live.settled, std::vector<std::string>{q.request_id});
    EXPECT_EQ(live.heartbeats_as_activity, 0u);
  }

  const std::string capture = slurp(testdata("provider_install_failed.sse"));
  LiveTurn failed = replay(capture, capture_session(capture));
  EXPECT_EQ(failed.end, true);
  std::string note;
  for (const auto& e : failed.emitted) {
    if (auto* n = std::get_if<ev::SystemNote>(&e)) note = n->text;
  }
  EXPECT_EQ(note, "Failed to initialize provider: fake");
}

// OpenCode 1.19.5 with the session aborted while its question waits, as a stop or an
// interrupt does: the question tool's card ends cut, OpenCode reports no settling of the
// question, and the reloaded turn shows what the live chat showed: the card and the note that
// the turn was interrupted, no note of the question.
TEST(OpencodeFixtures, AQuestionTheAbortCutReadsAsTheLiveChatShowedIt) {
  Fixture f = load("question_aborted");
  EXPECT_EQ(f.live.end, false);
  EXPECT_TRUE(f.live.unmapped_types.empty()) << *f.live.unmapped_types.begin();
  ASSERT_EQ(f.live.questions.size(), 1u);
  EXPECT_TRUE(f.live.settled.empty());
  for (const auto& e : f.live.emitted)
    EXPECT_FALSE(std::holds_alternative<ev::InteractionResolved>(e));
  // Live the card came with the call and ended with the turn: its failure is told after the end.
  std::vector<std::string> live_calls;
  for (const auto& e : f.live.emitted) {
    if (auto* u = std::get_if<ev::ToolUse>(&e)) live_calls.push_back(u->tool_use_id);
  }
  std::vector<hist::ToolCall> cards;
  std::vector<std::string> notes;
  for (const auto& e : f.history) {
    if (auto* c = std::get_if<hist::ToolCall>(&e)) cards.push_back(*c);
    if (auto* n = std::get_if<hist::SystemNote>(&e)) notes.push_back(n->text);
    EXPECT_FALSE(std::holds_alternative<hist::ToolAsk>(e));
  }
  ASSERT_EQ(live_calls.size(), 1u);
  ASSERT_EQ(cards.size(), 1u);
  EXPECT_EQ(cards[0].tool_use_id, live_calls[0]);
  EXPECT_EQ(cards[0].name, "question");
  EXPECT_EQ(cards[0].result, std::optional<std::string>("Tool execution aborted"));
  EXPECT_TRUE(cards[0].is_error);
  EXPECT_EQ(notes, std::vector<std::string>{"已被你中断"});
  EXPECT_TRUE(std::holds_alternative<hist::SystemNote>(f.history.back()));
}

// OpenCode 1.19.5 against a provider that answers 500 (it retried five times by itself, then
// gave up) and one that refuses the key (no retry): each retry counts in the chat's one note,
// and the final failure is the turn's one error row, with the provider's status first.
TEST(OpencodeFixtures, ProviderFailures) {
  struct Case {
    const char* name;
    size_t retries;
    std::string error;
  } cases[] = {
      {"model_500", 5, "500 fake upstream failure"},
      {"model_401", 0, "401 bad key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The session was made before the recorder listened: its id comes from the messages.
    Json messages = Json::parse(slurp(testdata(std::string(c.name) + ".messages.json")));
    LiveTurn live = replay(slurp(testdata(std::string(c.name) + ".sse")), messages.at(0).at("info").at("sessionID"));
    EXPECT_EQ(live.end, true);
    std::vector<ev::ApiRetry> retries;
    std::vector<ev::SystemNote> notes;
    for (const auto& e : live.emitted) {
      if (auto* r = std::get_if<ev::ApiRetry>(&e)) retries.push_back(*r);
      if (auto* n = std::get_if<ev::SystemNote>(&e)) notes.push_back(*n);
    }
    ASSERT_EQ(retries.size(), c.retries);
    for (size_t i = 0; i < retries.size(); ++i) {
      EXPECT_EQ(retries[i].attempt, i + 1);
      EXPECT_EQ(retries[i].error, std::optional<std::string>("fake upstream failure"));
    }
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].text, c.error);
    EXPECT_EQ(notes[0].level, std::optional<std::string>("error"));
  }
}

}  // namespace
}  // namespace tw::opencode
