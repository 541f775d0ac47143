#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "drivers/kimi/bg.h"

namespace tw::kimi {
namespace {

using Json = nlohmann::json;

TEST(KimiBg, StatusFileOutcomes) {
  struct Case {
    const char* text;
    std::optional<std::string> want;  // the final status; none = nothing reported
  };
  const Case cases[] = {
      {R"({"status":"completed","exitCode":1})", "failed"},
      {R"({"status":"completed"})", "completed"},
      {R"({"status":"completed","exitCode":0})", "completed"},
      {R"({"status":"completed","exitCode":"0"})", "completed"},
      {R"({"status":"killed"})", "failed"},
      {R"({"status":"running"})", std::nullopt},
      {"", std::nullopt},
      {"not json", std::nullopt},
      {R"({"status":""})", std::nullopt},
      {R"({"status":7})", std::nullopt},
      {R"({"status":"completed","exitCode":18446744073709551615})", "completed"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto s = parse_kimi_task_status(c.text);
    std::optional<std::string> got = s ? kimi_task_final_status(*s) : std::nullopt;
    EXPECT_EQ(got, c.want);
  }
  struct Id {
    const char* id;
    bool plain;
  };
  for (const Id& c : {Id{"b-1", true}, Id{"../x", false}, Id{"a/b", false}, Id{"a\\b", false}, Id{"..", false},
                      Id{".", false}, Id{"", false}, Id{"..x", true}}) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(is_plain_task_id(c.id), c.plain);
  }
}

std::string kinds(const std::vector<KimiBgWireItem>& items) {
  std::string out;
  for (auto& i : items) {
    if (!out.empty()) out += ",";
    if (std::holds_alternative<bgwire::TurnBegin>(i)) out += "begin";
    else if (std::holds_alternative<bgwire::TurnEnd>(i)) out += "end";
    else if (std::holds_alternative<bgwire::TurnClosed>(i)) out += "closed";
    else out += std::string(session::display_event_kind(std::get<bgwire::Event>(i).event));
  }
  return out;
}

TEST(KimiBg, WireBackgroundTurns) {
  const std::string steer = R"({"type":"turn.steer","origin":{"kind":"background_task"}})";
  const std::string user_steer = R"({"type":"turn.steer","origin":{"kind":"user"}})";
  auto loop = [](const std::string& e) { return R"({"type":"context.append_loop_event","event":)" + e + "}"; };
  const std::string text = loop(R"({"type":"content.part","part":{"type":"text","text":"done"}})");
  const std::string think = loop(R"({"type":"content.part","part":{"type":"think","think":"hm"}})");
  const std::string call = loop(R"({"type":"tool.call","toolCallId":"c1","name":"Read","args":{"path":"/a"}})");
  const std::string result = loop(R"({"type":"tool.result","toolCallId":"c1","result":{"output":"x","isError":true}})");
  const std::string step_end = loop(R"({"type":"step.end"})");
  const std::string step_begin = loop(R"({"type":"step.begin"})");
  struct Case {
    const char* name;
    std::vector<std::string> chunks;  // fed one call each
    std::string want;
  };
  const Case cases[] = {
      {"a whole background turn", {steer + "\n" + think + "\n" + text + "\n" + step_end + "\n"},
       "begin,thinking,assistant_text,end"},
      {"a tool step does not end the turn",
       {steer + "\n" + call + "\n" + step_end + "\n" + result + "\n" + step_begin + "\n" + text + "\n" + step_end + "\n"},
       "begin,tool_use,tool_result,assistant_text,end"},
      {"half a line waits", {steer + "\n" + text.substr(0, 20), text.substr(20) + "\n"}, "begin,assistant_text"},
      {"steer twice closes the first", {steer + "\n" + steer + "\n"}, "begin,closed,begin"},
      {"a user prompt closes it", {steer + "\n" + R"({"type":"turn.prompt"})" + "\n"}, "begin,closed"},
      {"outside a background turn nothing shows", {user_steer + "\n" + text + "\n" + step_end + "\n"}, ""},
      {"bad lines skipped", {steer + "\nnot json\n[1]\n" + text + "\n"}, "begin,assistant_text"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    KimiBgWireState st;
    std::vector<KimiBgWireItem> all;
    for (auto& chunk : c.chunks)
      for (auto& i : parse_kimi_bg_wire_lines(st, chunk)) all.push_back(std::move(i));
    EXPECT_EQ(kinds(all), c.want);
  }
  KimiBgWireState st;
  auto items = parse_kimi_bg_wire_lines(st, steer + "\n" + call + "\n");
  ASSERT_EQ(items.size(), 2u);
  auto value = session::display_event_to_value(std::get<bgwire::Event>(items[1]).event);
  EXPECT_EQ(value["input"], (Json{{"file_path", "/a"}}));
}

}  // namespace
}  // namespace tw::kimi
