// The shell's own calls over the real socket in headless mode: what needs a window says
// so (the page then uses its own fallbacks); unsafe links are refused.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <thread>

#include "support/program.h"
#include "support/ws_client.h"

namespace tw::testing {
namespace {

using Json = nlohmann::json;

TEST(ShellPlugins, HeadlessAnswers) {
  TempDir root;
  Program program(root.path());
  WsClient ws(program.port(), {program.token(), "", "", ""});
  struct Case {
    std::string cmd;
    Json args;
    Json expected;  // {"ok": …} or {"err": …}
  };
  const Case cases[] = {
      {"plugin:window|minimize", Json::object(), {{"err", "no window in headless mode"}}},
      {"plugin:dialog|open", {{"options", {{"directory", true}}}}, {{"err", "no file dialog in headless mode"}}},
      {"plugin:opener|open_url", {{"url", "javascript:alert(1)"}},
       {{"err", "refused to open a link that is not http, https, mailto or tel"}}},
      {"plugin:opener|open_url", {{"url", "file:///etc/passwd"}},
       {{"err", "refused to open a link that is not http, https, mailto or tel"}}},
      {"plugin:updater|check", Json::object(), {{"ok", nullptr}}},
      {"plugin:updater|download_and_install", Json::object(), {{"err", "invalid input: no update source is configured"}}},
      {"plugin:nope|x", Json::object(), {{"err", "command plugin:nope|x not found"}}},
      {"plugin:dialog|message", {{"message", "hi"}}, {{"ok", nullptr}}},
      {"plugin:app|version", Json::object(), {{"ok", "0.11.0"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmd);
    Json answer = ws.call(c.cmd, c.args);
    answer.erase("id");
    EXPECT_EQ(answer, c.expected);
  }
}

TEST(ShellPlugins, ProcessExitEndsTheProgram) {
  TempDir root;
  Program program(root.path());
  WsClient ws(program.port(), {program.token(), "", "", ""});
  EXPECT_EQ(ws.call("plugin:process|exit", Json::object())["ok"], nullptr);
  auto status = program.wait_for_exit(std::chrono::seconds(10));
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status)) << "signal " << WTERMSIG(*status) << "\n" << program.stderr_text();
  EXPECT_EQ(WEXITSTATUS(*status), 0) << program.stderr_text();
}

}  // namespace
}  // namespace tw::testing
