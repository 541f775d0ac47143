#include "drivers/pi/palette_probe.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <thread>

#include "base/core/core.h"
#include "support/testkit.h"

namespace tw::pi {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using Json = nlohmann::json;

Json cmd(std::string name, std::string source, Json info) {
  return Json{{"name", std::move(name)}, {"description", "d"}, {"source", std::move(source)}, {"sourceInfo", std::move(info)}};
}
Json info(std::string path, std::string source, std::string scope, std::string origin) {
  return Json{{"path", std::move(path)}, {"source", std::move(source)}, {"scope", std::move(scope)}, {"origin", std::move(origin)}};
}

TEST(PiPaletteProbe, ReplyOutcomes) {
  struct Case {
    const char* name;
    Json line;
    std::optional<std::string> data;   // dumped data
    std::optional<std::string> error;  // neither: not the reply
  };
  const Case cases[] = {
      {"an event", Json::parse(R"({"type":"agent_start"})"), {}, {}},
      {"another id", Json::parse(R"({"type":"response","id":"tw-1","command":"get_commands","success":true})"), {}, {}},
      {"another command", Json::parse(R"({"type":"response","id":"tarnwheel-palette","command":"get_state","success":true})"), {}, {}},
      {"not an object", Json::parse(R"([1])"), {}, {}},
      {"success", Json::parse(R"({"type":"response","id":"tarnwheel-palette","command":"get_commands","success":true,"data":{"commands":[]}})"),
       R"({"commands":[]})", {}},
      {"success without data", Json::parse(R"({"type":"response","id":"tarnwheel-palette","command":"get_commands","success":true})"), "null", {}},
      {"success not a boolean", Json::parse(R"({"type":"response","id":"tarnwheel-palette","command":"get_commands","success":"true","data":{}})"),
       {}, "Pi get_commands failed"},
      {"failure with error", Json::parse(R"({"type":"response","id":"tarnwheel-palette","command":"get_commands","success":false,"error":"boom"})"),
       {}, "boom"},
      {"failure, error not text", Json::parse(R"({"type":"response","id":"tarnwheel-palette","command":"get_commands","success":false,"error":3})"),
       {}, "Pi get_commands failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto outcome = check_pi_get_commands_reply(c.line);
    if (!c.data && !c.error) {
      EXPECT_FALSE(outcome);
      continue;
    }
    ASSERT_TRUE(outcome);
    if (c.data) { EXPECT_EQ(std::get<Json>(*outcome).dump(), *c.data); }
    if (c.error) { EXPECT_EQ(std::get<PiReplyError>(*outcome).text, *c.error); }
  }
}

TEST(PiPaletteProbe, EntriesFromTheReply) {
  Json data = {{"commands",
                {cmd("compact", "extension", info("/x", "s", "user", "top-level")),
                 cmd("review", "skill", info("/pkg/skills/review", "npm:pi-tools", "user", "package")),
                 cmd("review", "prompt", info("/other", "s", "user", "top-level")),
                 cmd("fix", "prompt", info("/w/.pi/prompts/fix.md", "local", "project", "top-level")),
                 cmd("tmp", "extension", info("/tmp/e.ts", "cli", "temporary", "top-level")),
                 cmd("ext", "extension", info("/pkg/e.ts", "npm:pi-tools", "user", "package")),
                 cmd("", "prompt", info("/e", "s", "user", "top-level")),
                 cmd("mine", "skill", info("/w/.pi/skills/mine", "local", "project", "top-level"))}}};
  auto entries = parse_pi_get_commands(data);
  std::vector<std::string> rows;
  for (const auto& e : entries) rows.push_back(palette::palette_entry_json(e).dump());
  const std::vector<std::string> want = {
      R"x({"id":"builtin:compact","name":"compact","description":"Summarize and compact the current conversation to free up context","source":"builtin","originPath":"(Pi RPC)","plugin":null,"argHint":null,"kind":"command","skillScope":null})x",
      R"({"id":"pi:skill:/pkg/skills/review:review","name":"review","description":"d","source":"skill","originPath":"/pkg/skills/review","plugin":"npm:pi-tools","argHint":null,"kind":null,"skillScope":"plugin"})",
      R"({"id":"pi:prompt:/w/.pi/prompts/fix.md:fix","name":"fix","description":"d","source":"project","originPath":"/w/.pi/prompts/fix.md","plugin":null,"argHint":null,"kind":null,"skillScope":null})",
      R"({"id":"pi:extension:/tmp/e.ts:tmp","name":"tmp","description":"d","source":"builtin","originPath":"/tmp/e.ts","plugin":null,"argHint":null,"kind":null,"skillScope":null})",
      R"({"id":"pi:extension:/pkg/e.ts:ext","name":"ext","description":"d","source":"plugin","originPath":"/pkg/e.ts","plugin":"npm:pi-tools","argHint":null,"kind":null,"skillScope":null})",
      R"({"id":"pi:skill:/w/.pi/skills/mine:mine","name":"mine","description":"d","source":"skill","originPath":"/w/.pi/skills/mine","plugin":null,"argHint":null,"kind":null,"skillScope":"workspace"})",
  };
  EXPECT_EQ(rows, want);

  struct Bad {
    const char* name;
    Json data;
    std::string error;  // prefix
  };
  Json no_origin = info("/p", "s", "user", "x");
  no_origin.erase("origin");
  const Bad bad[] = {
      {"no commands", Json::object(), "invalid input: Pi get_commands 响应缺少 commands"},
      {"data null", nullptr, "invalid input: Pi get_commands 响应缺少 commands"},
      {"commands not a list", {{"commands", "x"}}, "invalid input: Pi get_commands 响应无效: "},
      {"name missing", {{"commands", {{{"source", "s"}, {"sourceInfo", info("/p", "s", "user", "x")}}}}}, "invalid input: Pi get_commands 响应无效: missing field `name`"},
      {"origin missing", {{"commands", {cmd("a", "prompt", no_origin)}}}, "invalid input: Pi get_commands 响应无效: missing field `origin`"},
      {"sourceInfo a text", {{"commands", {cmd("a", "prompt", "here")}}}, "invalid input: Pi get_commands 响应无效: invalid type for `sourceInfo`"},
      {"description a number", {{"commands", {{{"name", "a"}, {"description", 3}, {"source", "s"}, {"sourceInfo", info("/p", "s", "user", "x")}}}}},
       "invalid input: Pi get_commands 响应无效: invalid type for `description`"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.name);
    try {
      parse_pi_get_commands(b.data);
      ADD_FAILURE() << "accepted";
    } catch (const AppError& e) {
      EXPECT_EQ(std::string(e.what()).rfind(b.error, 0), 0u) << e.what();
    }
  }
}

class ProbeProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    thread_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    work_.reset();
    thread_.join();
  }
  // A fake pi: records its pid (and its child's), reads the request, then does `body`.
  fs::path fake(const std::string& body) {
    fs::path p = tmp_.path() / "pi";
    testkit::write_file(p, "#!/bin/sh\necho $$ >> \"" + (tmp_.path() / "pids").string() +
                               "\"\nsleep 300 >/dev/null 2>&1 &\necho $! >> \"" + (tmp_.path() / "pids").string() + "\"\n" + body);
    fs::permissions(p, fs::perms::owner_all);
    return p;
  }
  std::string run(const fs::path& program, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto f = asio::co_spawn(io_, probe_pi_commands(tmp_.path(), program, nullptr, timeout), asio::use_future);
    try {
      auto entries = f.get();
      std::string names;
      for (const auto& e : entries) names += e.name + ",";
      return names;
    } catch (const std::exception& e) {
      return std::string("error: ") + e.what();
    }
  }
  std::vector<pid_t> pids() {
    std::vector<pid_t> out;
    for_each_line(testkit::read_file(tmp_.path() / "pids"), [&](std::string_view l, size_t) { out.push_back(std::stoi(std::string(l))); });
    return out;
  }

  testkit::TempDir tmp_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::thread thread_;
};

TEST_F(ProbeProcess, OutcomesAndNothingLeftBehind) {
  const std::string reply =
      R"({"type":"response","id":"tarnwheel-palette","command":"get_commands","success":true,"data":{"commands":[{"name":"hi","source":"prompt","sourceInfo":{"path":"/p","source":"s","scope":"user","origin":"top-level"}}]}})";
  struct Case {
    const char* name;
    std::string body;
    std::string result;
  };
  const Case cases[] = {
      {"noise before the reply, then lingers", "read req\necho 'pi banner'\necho '{\"type\":\"agent_start\"}'\necho '" + reply + "'\nwait\n",
       "compact,hi,"},
      {"reply without a line feed, then exits", "read req\nprintf '%s' '" + reply + "'\n", "compact,hi,"},
      {"exits early", "read req\necho '{\"type\":\"agent_start\"}'\n", "error: invalid input: Pi 命令探针在返回 get_commands 前退出"},
      {"refuses", "read req\necho '{\"type\":\"response\",\"id\":\"tarnwheel-palette\",\"command\":\"get_commands\",\"success\":false}'\nwait\n",
       "error: invalid input: Pi get_commands failed"},
      {"never answers", "read req\nwait\n", "error: invalid input: Pi 命令探针 1 秒内未返回"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(tmp_.path() / "pids");
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(run(fake(c.body), std::chrono::milliseconds(1000)), c.result);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
    auto p = pids();
    ASSERT_EQ(p.size(), 2u);
    for (pid_t pid : p) EXPECT_TRUE(testkit::gone_within(pid)) << pid;
  }
  EXPECT_EQ(run(tmp_.path() / "no-such-pi").rfind("error: io error: 启动 Pi 命令探针失败 (", 0), 0u);
}

}  // namespace
}  // namespace tw::pi
