// Hermes MCP servers on a config.yaml in a private HOME: the form-to-entry merge, the
// listed records and the five operations with their refusals.
#include "drivers/hermes/mcp.h"

#include <gtest/gtest.h>

#include "base/core/core.h"
#include "support/testkit.h"

namespace tw::mcp {
namespace {

namespace fs = std::filesystem;
using testkit::read_file;
using testkit::write_file;

class HermesMcp : public ::testing::Test {
 protected:
  fs::path config() const { return dir_.path() / ".hermes" / "config.yaml"; }
  Json listed() {
    Json out = Json::array();
    for (const auto& e : hermes_mcp_list()) out.push_back(Json::parse(e.to_json().dump()));
    return out;
  }
  testkit::TempDir dir_{"tw-hermes-mcp"};
  testkit::ScopedEnv home_{"HOME", dir_.path().string()};
};

std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no error>";
}

TEST_F(HermesMcp, EntriesAreListedWithTheirTransport) {
  write_file(config(),
             "mcp_servers:\n"
             "  both: {command: npx, args: [-y, pkg], url: http://x, enabled: false}\n"
             "  web: {url: 'http://127.0.0.1:1/mcp', type: sse, headers: {A: b}}\n"
             "  neither: {type: custom, timeout: 5, enabled: 'false'}\n"
             "  scalar: 5\n"
             "  ? [odd]\n"
             "  : {command: x}\n");
  Json expected = Json::parse(R"([
    {"id":"user|both","name":"both","scope":"user","transport":"stdio","summary":"npx -y pkg","enabled":false,
     "config":{"command":"npx","args":["-y","pkg"],"url":"http://x","enabled":false,"type":"stdio"}},
    {"id":"user|web","name":"web","scope":"user","transport":"http","summary":"http://127.0.0.1:1/mcp","enabled":true,
     "config":{"url":"http://127.0.0.1:1/mcp","type":"http","headers":{"A":"b"}}},
    {"id":"user|neither","name":"neither","scope":"user","transport":"","summary":"","enabled":true,
     "config":{"type":"custom","timeout":5,"enabled":"false"}},
    {"id":"user|scalar","name":"scalar","scope":"user","transport":"","summary":"","enabled":true,"config":5}
  ])");
  EXPECT_EQ(listed(), expected);
}

TEST_F(HermesMcp, MergeKeepsUnmanagedKeysFirstThenTheFormsManagedKeys) {
  struct Case {
    std::string name, existing;
    Json form;
    std::string written;
  };
  const Case cases[] = {
      {"new stdio", "", Json::parse(R"({"type":"stdio","command":"npx","args":["a"],"env":{"K":"v"},"extra":1})"),
       "mcp_servers:\n  s:\n    command: npx\n    args:\n      - a\n    env:\n      K: v\n"},
      {"update keeps timeout, drops what the form lacks",
       "mcp_servers:\n  s: {command: old, timeout: 9, env: {A: b}, note: keep}\n",
       Json::parse(R"({"type":"sse","url":"http://h","enabled":true})"),
       "mcp_servers:\n  s:\n    note: keep\n    timeout: 9\n    url: http://h\n    enabled: true\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(config().parent_path());
    if (!c.existing.empty()) write_file(config(), c.existing);
    hermes_mcp_update("s", c.form);
    EXPECT_EQ(read_file(config()), c.written);
  }
  // An sse form is listed back as http.
  EXPECT_EQ(listed()[0]["transport"], "http");
  EXPECT_EQ(listed()[0]["config"]["type"], "http");
}

TEST_F(HermesMcp, CreateDeleteAndEnable) {
  Json stdio = Json::parse(R"({"type":"stdio","command":"srv"})");
  hermes_mcp_create("a", stdio);
  hermes_mcp_create("b", Json::parse(R"({"type":"http","url":"http://h"})"));
  EXPECT_EQ(error_of([&] { hermes_mcp_create("a", stdio); }), "invalid input: 同范围已存在同名 MCP：a");
  hermes_mcp_set_enabled("a", false);
  hermes_mcp_set_enabled("b", false);
  hermes_mcp_set_enabled("b", true);
  EXPECT_EQ(read_file(config()),
            "mcp_servers:\n  a:\n    command: srv\n    enabled: false\n  b:\n    url: http://h\n    enabled: true\n");
  EXPECT_EQ(error_of([] { hermes_mcp_set_enabled("zz", true); }), "not found: mcp server zz");
  hermes_mcp_delete("a");
  EXPECT_EQ(read_file(config()), "mcp_servers:\n  b:\n    url: http://h\n    enabled: true\n");
  // Deleting a missing name still rewrites (the backup is refreshed).
  hermes_mcp_delete("zz");
  EXPECT_EQ(read_file(config().string() + ".bak"), read_file(config()));
  hermes_mcp_delete("b");
  EXPECT_EQ(read_file(config()), "{}\n");
}

TEST_F(HermesMcp, FormsOfTheWrongShapeAreRefusedBeforeTheFileIsRead) {
  write_file(config(), "mcp_servers: [broken\n");
  struct Case {
    std::string name;
    Json form;
    std::string error;
  };
  const Case cases[] = {
      {" ", Json::parse(R"({"type":"stdio","command":"x"})"), "invalid input: MCP 名称不能为空"},
      {"a", Json::array(), "invalid input: 配置必须是 JSON 对象"},
      {"a", Json::parse(R"({"command":"x"})"), "invalid input: 缺少 type 字段"},
      {"a", Json::parse(R"({"type":"ws","url":"x"})"), "invalid input: 不支持的类型：ws"},
      {"a", Json::parse(R"({"type":"http","url":" "})"), "invalid input: http 类型必须填写 URL"},
      {"a", Json::parse(R"({"type":"sse","url":"u","headers":[1]})"), "invalid input: headers 必须是 JSON 对象"},
      {"a", Json::parse(R"({"type":"stdio","command":""})"), "invalid input: stdio 类型必须填写命令"},
      {"a", Json::parse(R"({"type":"stdio","command":"x","env":"A=b"})"), "invalid input: env 必须是 JSON 对象"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.form.dump());
    EXPECT_EQ(error_of([&] { hermes_mcp_create(c.name, c.form); }), c.error);
    EXPECT_EQ(error_of([&] { hermes_mcp_update(c.name, c.form); }), c.error);
  }
  EXPECT_EQ(read_file(config()), "mcp_servers: [broken\n");
}

}  // namespace
}  // namespace tw::mcp
