#include <gtest/gtest.h>

#include "agent_config/agents/frontmatter.h"
#include "base/core/core.h"

namespace tw::agents {
namespace {

using Tools = std::vector<std::string>;

std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const AppError& e) {
    return e.what();
  }
  return "";
}

AgentInput input(std::string name = "reviewer") {
  AgentInput in;
  in.name = std::move(name);
  in.description = "Reviews code";
  in.system_prompt = "You review.\n\n";
  in.tools = {"Read", "Grep"};
  in.model = "sonnet";
  in.color = "blue";
  return in;
}

TEST(AgentFrontmatter, Split) {
  struct Case {
    std::string text;
    std::optional<std::string> front;
    std::string body;
  } cases[] = {
      {"---\r\nname: a\r\n---\r\nbody\r\n", "name: a\n", "body\n"},
      {"---\nname: a\n---", "name: a\n", ""},
      // Three hyphens and a space do not close it; neither does nothing at all.
      {"---\nname: a\n--- \nbody", std::nullopt, "---\nname: a\n--- \nbody"},
      {"---\nname: a\n", std::nullopt, "---\nname: a\n"},
      {"---\n---\nprompt\n", "", "prompt\n"},
      {"no front\n---\n", std::nullopt, "no front\n---\n"},
      {"---\na: 1\n---\nx\n---\ny", "a: 1\n", "x\n---\ny"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto [front, body] = split_agent_frontmatter(c.text);
    EXPECT_EQ(front, c.front);
    EXPECT_EQ(body, c.body);
  }
}

TEST(AgentFrontmatter, ReadKeys) {
  ParsedAgent p = parse_agent_markdown(
      "---\r\nname: '  helper '\r\ndescription: Helps\r\nmodel: opus\r\ncolor: red\r\nmode: primary\r\n"
      "tools: Read, Grep, , Bash\r\ndisable: true\r\nextra: [1, 2]\r\n---\r\n\r\n  Do things.  \r\n");
  EXPECT_EQ(p.name, "helper");
  EXPECT_EQ(p.description, "Helps");
  EXPECT_EQ(p.model, "opus");
  EXPECT_EQ(p.color, "red");
  EXPECT_EQ(p.mode, "primary");
  EXPECT_EQ(p.tools, (Tools{"Read", "Grep", "Bash"}));
  EXPECT_EQ(p.disable, true);
  EXPECT_EQ(p.system_prompt, "Do things.");

  struct Case {
    std::string front;
    std::optional<std::string> name;
    std::optional<Tools> tools;
    std::optional<bool> disable;
  } cases[] = {
      {"name: 42\ntools:\n  - ' Read '\n  - Grep\n  - 3\n  - ''\n", std::nullopt, Tools{"Read", "Grep"}, std::nullopt},
      {"name: '   '\ntools: ''\ndisable: 'true'\n", std::nullopt, std::nullopt, std::nullopt},
      {"name: !!str tagged\ntools: []\ndisable: false\n", "tagged", std::nullopt, false},
      // Not a mapping, or not YAML: no keys, never an error.
      {"- a\n- b\n", std::nullopt, std::nullopt, std::nullopt},
      {"name: [unclosed\n", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.front);
    ParsedAgent q = parse_agent_markdown("---\n" + c.front + "---\nbody");
    EXPECT_EQ(q.name, c.name);
    EXPECT_EQ(q.tools, c.tools);
    EXPECT_EQ(q.disable, c.disable);
    EXPECT_EQ(q.system_prompt, "body");
  }
  EXPECT_EQ(parse_agent_markdown("---\n---\nprompt text\n"), ParsedAgent{"prompt text"});
}

TEST(AgentFrontmatter, WriteKeepsOtherKeysInPlace) {
  // Tools emptied and model "inherit": description is appended, then each removal moves
  // the last key into the hole.
  AgentInput in = input("helper");
  in.tools.clear();
  in.model = "inherit";
  std::string out = write_agent_frontmatter(
      std::string("---\r\nname: old\r\ntools: Read\r\nmodel: opus\r\ncolor: red\r\nmode: subagent # keep\r\n---\r\nold body\r\n"), in);
  EXPECT_EQ(out, "---\nname: helper\ndescription: Reviews code\nmode: subagent\ncolor: blue\n---\n\nYou review.\n");
  EXPECT_EQ(out.find('\r'), std::string::npos);

  // No file, or a file without front matter: a fresh mapping; the old body goes.
  const std::string fresh = "---\nname: reviewer\ndescription: Reviews code\ntools: Read, Grep\nmodel: sonnet\ncolor: blue\n---\n\nYou review.\n";
  EXPECT_EQ(write_agent_frontmatter(std::nullopt, input()), fresh);
  EXPECT_EQ(write_agent_frontmatter(std::string("---\nname: x\nonly an opening line\n"), input()), fresh);
  EXPECT_EQ(write_agent_frontmatter(std::string("---\n---\nprompt\n"), input()), fresh);

  // An empty colour and model are written as given.
  AgentInput empty = input();
  empty.model = "";
  empty.color = "";
  ParsedAgent back = parse_agent_markdown(write_agent_frontmatter(std::nullopt, empty));
  EXPECT_EQ(back.model, std::nullopt) << "an empty value reads as absent";
  const std::string written = write_agent_frontmatter(std::nullopt, empty);
  EXPECT_NE(written.find("\ncolor: "), std::string::npos) << written;
  EXPECT_NE(written.find("\nmodel: "), std::string::npos) << written;
}

TEST(AgentFrontmatter, WrittenValuesReadBack) {
  // Texts that would read back as something else, or break the block, are quoted.
  for (std::string d : std::vector<std::string>{"Use when: x", "- starts a list", "true", "42", "# not a comment", "a: b: c", "'quoted'", "多行\n说明"}) {
    SCOPED_TRACE(d);
    AgentInput in = input();
    in.description = d;
    in.name = "name-ok";
    ParsedAgent p = parse_agent_markdown(write_agent_frontmatter(std::nullopt, in));
    EXPECT_EQ(p.description, std::string(d == "多行\n说明" ? "多行\n说明" : d));
    EXPECT_EQ(p.name, "name-ok");
    EXPECT_EQ(p.tools, (Tools{"Read", "Grep"}));
  }
}

TEST(AgentFrontmatter, WriteRefusesWhatItCannotKeep) {
  EXPECT_EQ(error_of([] { write_agent_frontmatter(std::string("---\n- a\n- b\n---\nx"), input()); }),
            "invalid input: frontmatter 不是 YAML 映射");
  EXPECT_EQ(error_of([] { write_agent_frontmatter(std::string("---\nscalar\n---\nx"), input()); }),
            "invalid input: frontmatter 不是 YAML 映射");
  std::string e = error_of([] { write_agent_frontmatter(std::string("---\nname: [unclosed\n---\nx"), input()); });
  EXPECT_TRUE(e.starts_with("invalid input: 解析 frontmatter 失败: ")) << e;
}

TEST(AgentFrontmatter, DisableFlag) {
  EXPECT_EQ(set_agent_disable_flag("---\r\nname: a\r\nmode: subagent\r\n---\r\nBody.\r\n\r\n", true),
            "---\nname: a\nmode: subagent\ndisable: true\n---\n\nBody.\n");
  EXPECT_EQ(set_agent_disable_flag("---\ndisable: true\nname: a\nmode: m\n---\n\nBody.\n", false),
            "---\nmode: m\nname: a\n---\n\nBody.\n");
  // Switching back and forth gives the same file every time.
  const std::string once = set_agent_disable_flag(write_agent_frontmatter(std::nullopt, input()), true);
  EXPECT_EQ(set_agent_disable_flag(set_agent_disable_flag(once, false), true), once);
  // Without front matter the whole text is the body.
  EXPECT_EQ(set_agent_disable_flag("Just a prompt.\n", true), "---\ndisable: true\n---\n\nJust a prompt.\n");
  EXPECT_EQ(error_of([] { set_agent_disable_flag("---\n[1]\n---\n", true); }), "invalid input: frontmatter 不是 YAML 映射");
}

TEST(AgentFrontmatter, IdsAndNames) {
  EXPECT_EQ(parse_agent_id("plugin|C:\\a|b.md"), std::make_pair(AgentScope::kPlugin, std::string("C:\\a|b.md")));
  EXPECT_EQ(parse_agent_id("project|/w/.claude/agents/x.md"), std::make_pair(AgentScope::kProject, std::string("/w/.claude/agents/x.md")));
  EXPECT_EQ(parse_agent_id("user|"), std::make_pair(AgentScope::kUser, std::string()));
  EXPECT_EQ(error_of([] { parse_agent_id("user"); }), "invalid input: 非法 agentId: user");
  EXPECT_EQ(error_of([] { parse_agent_id("users|x.md"); }), "invalid input: 非法作用域: users");
  EXPECT_EQ(error_of([] { parse_agent_id("builtin|coder"); }), "invalid input: 非法作用域: builtin");

  for (std::string ok : std::vector<std::string>{"a-b", "---", std::string(50, 'x'), std::string("Ab9-")}) {
    EXPECT_EQ(error_of([&] { validate_agent_name(ok); }), "") << ok;
  }
  for (std::string bad : std::vector<std::string>{"ab", std::string(51, 'x'), std::string("a_b"), std::string("a b"), std::string("né-x"), std::string()}) {
    EXPECT_EQ(error_of([&] { validate_agent_name(bad); }), "invalid input: 名称只能包含字母、数字和连字符，长度 3–50") << bad;
  }
}

}  // namespace
}  // namespace tw::agents
