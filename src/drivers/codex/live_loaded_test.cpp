// A card shown while a turn runs and the same card loaded later from the rollout file
// must carry the same input: both go through the same patch and read functions.
#include <fstream>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "drivers/codex/codex.h"

namespace tw::codex {
namespace {

namespace ev = session::ev;

std::string fixture(const char* name) {
  std::ifstream in(std::string(TW_SOURCE_DIR) + "/src/drivers/codex/testdata/" + name, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct Card {
  Json input;
  std::string result;
  bool is_error = false;
};

// The read fields a shell card is drawn from (the live card names the folder `cwd`, the
// recorded call `workdir`).
Json read_fields(const Json& input) {
  Json out = Json::object();
  for (const char* key : {"command", "file_path", "mapped_kind", "offset", "limit", "mapped_runner"}) {
    if (input.contains(key)) out[key] = input[key];
  }
  return out;
}

TEST(CodexLiveEqualsLoaded, ToolCardsFromItemsAndRolloutAgree) {
  install_codex_shell_hooks();

  session::CodexRolloutLines lines;
  lines.add_file(fixture("rollout_read_edit.jsonl"));
  std::map<std::string, Card> loaded;
  for (const auto& entry : session::parse_codex_rollout(lines)) {
    if (auto* call = std::get_if<session::hist::ToolCall>(&entry)) {
      loaded[call->tool_use_id] = {call->input.value(), call->result.value_or(""), call->is_error};
    }
  }

  std::map<std::string, Card> live;
  std::optional<std::string> main;
  std::istringstream in(fixture("app_server_read_edit.jsonl"));
  std::string line;
  while (std::getline(in, line)) {
    Json msg = Json::parse(line);
    auto routed = route_codex_thread_event(msg["method"].get<std::string>(), msg["params"], main, {});
    for (auto& e : routed.main_events) {
      if (auto* init = std::get_if<ev::Init>(&e)) main = init->session_id;
      if (auto* use = std::get_if<ev::ToolUse>(&e)) live[use->tool_use_id].input = *use->input;
      if (auto* res = std::get_if<ev::ToolResult>(&e)) {
        live[res->tool_use_id].result = res->content;
        live[res->tool_use_id].is_error = res->is_error;
      }
    }
  }

  std::vector<std::string> ids;
  for (const auto& [id, card] : live) ids.push_back(id);
  EXPECT_EQ(ids, (std::vector<std::string>{"call_p:f0:h0", "call_p:f1:h0", "call_p:f1:h1", "call_r"}));
  for (const auto& [id, card] : live) {
    SCOPED_TRACE(id);
    ASSERT_TRUE(loaded.count(id));
    if (id == "call_r") {
      EXPECT_EQ(read_fields(card.input), read_fields(loaded[id].input));
      EXPECT_EQ(card.input["offset"], 2);
      EXPECT_EQ(card.result, loaded[id].result);
      EXPECT_EQ(card.result, "     2\tline two\n     3\tline three");
    } else {
      EXPECT_EQ(card.input, loaded[id].input);
    }
    EXPECT_EQ(card.is_error, loaded[id].is_error);
  }
  EXPECT_EQ(live["call_p:f0:h0"].input, (Json{{"file_path", "new.txt"}, {"content", "a\nb"}, {"mapped_kind", "write"}}));
  EXPECT_EQ(live["call_p:f1:h1"].input,
            (Json{{"file_path", "notes.txt"}, {"old_string", "x"}, {"new_string", "y"}, {"mapped_kind", "edit"}}));
  session::set_codex_shell_hooks({});
}

}  // namespace
}  // namespace tw::codex
