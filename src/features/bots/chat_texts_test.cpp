#include <gtest/gtest.h>

#include "features/bots/chat_texts.h"

namespace tw::bots {
namespace {

TEST(BotInput, ClassifiesMessages) {
  struct Case {
    const char* name;
    std::string text;
    BotInput expect;
  };
  const Case cases[] = {
      {"command with blanks around", "  /帮助 \n", InputCommand{"/帮助", ""}},
      {"command and an argument", "/工作区  demo app ", InputCommand{"/工作区", "demo app"}},
      {"argument after an ideographic space", "/工作区\u3000项目", InputCommand{"/工作区", "项目"}},
      {"a lone slash", "/", InputCommand{"/", ""}},
      {"double slash command", "//clear", InputCommand{"//clear", ""}},
      {"empty", " \t ", InputText{""}},
      {"a lone number", "2", InputNumbers{{2}}},
      {"a lone zero", "0", InputNumbers{{0}}},
      {"comma and blank", "1, 3", InputNumbers{{1, 3}}},
      {"two commas", "1,,3", InputNumbers{{1, 3}}},
      {"blank inside a piece", "1 3", InputText{"1 3"}},
      {"one piece reads", "1 3, 4", InputNumbers{{4}}},
      {"largest number", "18446744073709551615", InputNumbers{{18446744073709551615ull}}},
      {"above 64 bits", "18446744073709551616", InputText{"18446744073709551616"}},
      {"full-width comma", "1，3", InputText{"1，3"}},
      {"plus sign", "+2", InputText{"+2"}},
      {"full-width digit", "２", InputText{"２"}},
      {"commas only", ",,", InputText{",,"}},
      {"a word", " hello world ", InputText{"hello world"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_bot_input(c.text), c.expect);
  }
}

TEST(BotInput, GateRefusesAtTheWrongMoment) {
  const std::string need_ws = "请先用 /工作区 绑定一个工作区。";
  const std::string running = "当前任务正在运行，稍后再试，或使用 /停止 停止当前任务。";
  const std::string answer_first = "请先回答上面的问题（回数字），或 /停止。";
  struct Case {
    const char* name;
    bool workspace;
    int state;
    std::string text;
    InputGate expect;
  };
  const Case cases[] = {
      {"no workspace: /工作区", false, 0, "/工作区", GatePass{}},
      {"no workspace: /项目", false, 0, "/项目 x", GatePass{}},
      {"no workspace: /状态", false, 1, "/状态", GatePass{}},
      {"no workspace: text", false, 0, "hi", GateRefuse{need_ws}},
      {"no workspace: numbers", false, 2, "1", GateRefuse{need_ws}},
      {"no workspace: /Help is not /help", false, 0, "/Help", GateRefuse{need_ws}},
      {"idle: text", true, 0, "hi", GatePass{}},
      {"idle: numbers", true, 0, "3", GatePass{}},
      {"running: /停止", true, 1, "/停止", GatePass{}},
      {"running: /stop", true, 1, "/stop", GatePass{}},
      {"running: /help", true, 1, "/help", GatePass{}},
      {"running: /新建", true, 1, "/新建", GateRefuse{running}},
      {"running: numbers", true, 1, "2", GateRefuse{running}},
      {"question: a number", true, 2, "2", GateAnswer{}},
      {"question: several numbers", true, 2, "3,1", GateAnswer{}},
      {"question: text", true, 2, "B", GateRefuse{answer_first}},
      {"question: another command", true, 2, "/模型", GateRefuse{answer_first}},
      {"question: /停止", true, 2, "/停止", GatePass{}},
      {"any other state is a question", true, 7, "2", GateAnswer{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(gate_bot_input(c.workspace, c.state, parse_bot_input(c.text)), c.expect);
  }
}

TEST(BotTexts, MenusHelpAndMode) {
  const std::vector<std::string> two = {"alpha", "beta"};
  EXPECT_EQ(numbered_menu("选择工作区", two), "选择工作区\n0. 取消\n1. alpha\n2. beta\n回复数字选择，0 取消。");
  EXPECT_EQ(numbered_menu("选择模型", {}), "选择模型\n0. 取消\n回复数字选择，0 取消。");
  const std::string help = bot_help_text();
  EXPECT_EQ(std::count(help.begin(), help.end(), '\n'), 9);
  EXPECT_EQ(help.substr(0, help.find('\n')), "TarnWheel 机器人命令：");
  EXPECT_NE(help.find("\n/新建 / //clear — 开始新的任务\n"), std::string::npos);
  EXPECT_EQ(help.substr(help.rfind('\n') + 1), "/停止 — 停止当前任务");
  EXPECT_EQ(bot_mode_text(), "运行模式：bypassPermissions（已固定，不可修改）");
}

TEST(BotTexts, ChoicesReadLeniently) {
  using store::Effort;
  using store::Model;
  const std::pair<const char*, Model> models[] = {{"fable", Model::kFable}, {"opus", Model::kOpus},
                                                 {"haiku", Model::kHaiku}, {"sonnet", Model::kSonnet},
                                                 {"Opus", Model::kSonnet}, {"", Model::kSonnet}};
  for (auto [name, m] : models) EXPECT_EQ(model_from_choice(name), m) << name;
  const std::pair<const char*, Effort> efforts[] = {
      {"low", Effort::kLow}, {"high", Effort::kHigh}, {"xhigh", Effort::kXhigh}, {"max", Effort::kMax},
      {"ultracode", Effort::kUltracode}, {"medium", Effort::kMedium}, {"HIGH", Effort::kMedium}, {"x", Effort::kMedium}};
  for (auto [name, e] : efforts) EXPECT_EQ(effort_from_choice(name), e) << name;
}

}  // namespace
}  // namespace tw::bots
