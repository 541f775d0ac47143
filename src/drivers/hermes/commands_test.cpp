// The nine configuration commands through the dispatcher: their merges, patches and
// refusals on a Hermes home in a private HOME.
#include <gtest/gtest.h>

#include "drivers/hermes/hermes.h"
#include "drivers/hermes/test_support.h"
#include "support/testkit.h"

namespace tw::hermes {
namespace {

using Json = nlohmann::json;
using testkit::read_file;
using testkit::write_file;

class HermesCommands : public ::testing::Test {
 protected:
  HermesCommands() { hermes::register_commands(runner_.dispatcher()); }

  Json ok(const std::string& cmd, Json args = Json::object()) { return runner_.ok(cmd, std::move(args)); }
  std::string err(const std::string& cmd, Json args = Json::object()) { return runner_.err(cmd, std::move(args)); }

  testing::HermesHome h_;
  testkit::RecordingSink sink_;
  testkit::CommandRunner runner_{sink_};
};

TEST_F(HermesCommands, ConfigSetMergesOneLevelAndReplacesOtherwise) {
  struct Case {
    std::string name, before, key;
    Json value;
    std::string after;
  };
  const Case cases[] = {
      {"merge keeps other entries in place", "web:\n  backend: a\n  keep: 1\n", "web",
       {{"backend", "firecrawl"}, {"added", true}}, "web:\n  backend: firecrawl\n  keep: 1\n  added: true\n"},
      {"nested mapping replaced whole, null written", "stt:\n  opts: {a: 1, b: 2}\n  x: 1\n", "stt",
       {{"opts", {{"c", 3}}}, {"x", nullptr}}, "stt:\n  opts:\n    c: 3\n  x: ~\n"},
      {"string replaces a mapping", "terminal:\n  backend: local\n", "terminal", "docker", "terminal: docker\n"},
      {"new object lands sorted", "", "tts", Json::parse(R"({"z": 1, "a": "yes", "m": [1, "2"]})"),
       "tts:\n  a: \"yes\"\n  m:\n    - 1\n    - \"2\"\n  z: 1\n"},
      {"null removes, last key moves in", "tts: 1\nweb: 2\nstt: 3\n", "tts", nullptr, "stt: 3\nweb: 2\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(h_.home());
    if (!c.before.empty()) write_file(h_.config(), c.before);
    EXPECT_EQ(ok("hermes_config_set", {{"key", c.key}, {"value", c.value}}), Json());
    EXPECT_EQ(read_file(h_.config()), c.after);
  }
}

TEST_F(HermesCommands, ConfigSetRefusesOtherKeysWithoutReadingTheFile) {
  write_file(h_.config(), "a: [broken\n");
  for (std::string key : {"model", "Web", "mcp_servers", ""}) {
    EXPECT_EQ(err("hermes_config_set", {{"key", key}, {"value", 1}}),
              "invalid input: hermes_config_set 不允许写顶层键: " + key);
  }
  EXPECT_EQ(read_file(h_.config()), "a: [broken\n");
}

TEST_F(HermesCommands, ConfigGetReadsAnyKey) {
  write_file(h_.config(), "model:\n  default: m\n  n: 0755\nmcp_servers: {a: {command: x}}\nweird: {[a]: 1}\n");
  EXPECT_EQ(ok("hermes_config_get", {{"key", "model"}}), Json::parse(R"({"default":"m","n":493})"));
  EXPECT_EQ(ok("hermes_config_get", {{"key", "mcp_servers"}}), Json::parse(R"({"a":{"command":"x"}})"));
  EXPECT_EQ(ok("hermes_config_get", {{"key", "weird"}}), Json());
  EXPECT_EQ(ok("hermes_config_get", {{"key", "absent"}}), Json());
}

TEST_F(HermesCommands, Toolsets) {
  EXPECT_EQ(ok("hermes_toolset_get"), Json::parse(R"({"cli_toolsets":null,"disabled_toolsets":null})"));
  EXPECT_EQ(err("hermes_toolset_set_cli", {{"toolsets", {"web"}}}), "invalid input: platform_toolsets 不是 mapping");
  EXPECT_FALSE(fs::exists(h_.config()));
  ok("hermes_toolset_set_disabled", {{"disabled", {"tts", "tts"}}});
  EXPECT_EQ(read_file(h_.config()), "agent:\n  disabled_toolsets:\n    - tts\n    - tts\n");

  write_file(h_.config(), "platform_toolsets:\n  cli: [a]\n  telegram: [b]\nagent: 5\n");
  ok("hermes_toolset_set_cli", {{"toolsets", {"web", "on"}}});
  ok("hermes_toolset_set_disabled", {{"disabled", Json::array()}});
  EXPECT_EQ(read_file(h_.config()),
            "platform_toolsets:\n  cli:\n    - web\n    - \"on\"\n  telegram:\n    - b\nagent:\n  disabled_toolsets:\n    []\n");
  EXPECT_EQ(ok("hermes_toolset_get"), Json::parse(R"({"cli_toolsets":["web","on"],"disabled_toolsets":[]})"));

  write_file(h_.config(), "platform_toolsets:\n  cli: all\n");
  EXPECT_EQ(ok("hermes_toolset_get"), Json::parse(R"({"cli_toolsets":"all","disabled_toolsets":null})"));
  write_file(h_.config(), "platform_toolsets: [x]\n");
  EXPECT_EQ(err("hermes_toolset_set_cli", {{"toolsets", {"web"}}}), "invalid input: platform_toolsets 不是 mapping");
}

TEST_F(HermesCommands, DelegationPatch) {
  struct Case {
    std::string name, before;
    Json patch;
    std::string after;
  };
  const Case cases[] = {
      {"null removes, last moves in", "delegation:\n  a: 1\n  b: 2\n  c: 3\n", {{"a", nullptr}, {"d", 4}},
       "delegation:\n  c: 3\n  b: 2\n  d: 4\n"},
      {"empty patch on no block creates an empty one", "", Json::object(), "delegation:\n  {}\n"},
      {"a non-mapping block is started afresh", "delegation: off\n", {{"max_iterations", 5}},
       "delegation:\n  max_iterations: 5\n"},
      {"nested objects replace whole", "delegation:\n  m: {a: 1}\n", {{"m", {{"b", 2}}}}, "delegation:\n  m:\n    b: 2\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(h_.home());
    if (!c.before.empty()) write_file(h_.config(), c.before);
    ok("hermes_delegation_set", {{"patch", c.patch}});
    EXPECT_EQ(read_file(h_.config()), c.after);
  }
  EXPECT_EQ(ok("hermes_delegation_get"), Json::parse(R"({"m":{"b":2}})"));
  for (Json bad : {Json::array({1}), Json("x"), Json(nullptr)}) {
    EXPECT_EQ(err("hermes_delegation_set", {{"patch", bad}}), "invalid input: delegation patch 必须是对象");
  }
  write_file(h_.config(), "a: [\n");
  EXPECT_EQ(err("hermes_delegation_set", {{"patch", Json::array()}}).substr(0, 40),
            std::string("invalid input: config.yaml 解析失败: ").substr(0, 40));
}

TEST_F(HermesCommands, EnvSetAndUnset) {
  ok("hermes_env_set", {{"key", "OPENAI_API_KEY"}, {"value", "sk-1"}});
  EXPECT_EQ(read_file(h_.env()), "OPENAI_API_KEY=sk-1\n");
  EXPECT_EQ(err("hermes_env_set", {{"key", "lower"}, {"value", "x"}}), "invalid input: 非法 env KEY: lower");
  write_file(h_.env(), "lower=1\nOPENAI_API_KEY=sk-1\n");
  ok("hermes_env_unset", {{"key", "lower"}});
  EXPECT_EQ(read_file(h_.env()), "OPENAI_API_KEY=sk-1\n");
  ok("hermes_env_unset", {{"key", "NOT_THERE"}});
  EXPECT_EQ(read_file(h_.env()), "OPENAI_API_KEY=sk-1\n");
}

}  // namespace
}  // namespace tw::hermes
