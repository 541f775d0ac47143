// What a provider's refusal looks like through the program, with the real Pi, Codex and
// OpenCode CLIs of tests/peers against loopback fakes of their model APIs that, like every
// real provider, want the key: a plain turn is answered, a wrong key ends the turn in
// error with the provider's words, and so does an outage (Codex tells its own words for
// it). Each family that is installed runs; the others are skipped.
#include <gtest/gtest.h>

#include <tuple>

#include "support/agent_task.h"
#include "support/testkit.h"

namespace tw::testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kKey = "sk-right-key";

struct Family {
  const char* kind;    // cliKind
  const char* cli;     // below tests/peers/node_modules
  const char* fake;    // the fake model API of tests/peers
  const char* url_key; // the provider field that points the family at it
  const char* answer;  // the words of a plain turn
  const char* denied;  // what the user sees for a wrong key
  const char* outage;  // what the user sees for a 500
  bool logs_key;       // whether the fake logs the key it was given
};

// Sets the model of `task` to the provider's only model, the way the family's picker does.
void choose_model(AgentTask& t, const std::string& kind, int64_t task, const Json& provider) {
  if (kind == "pi") {
    t.ok("set_task_pi_config", {{"taskId", task}, {"provider", provider}, {"model", "fake-model"}, {"thinking", "low"}});
  } else {
    t.ok("update_task_" + kind + "_model", {{"taskId", task}, {"providerId", provider}, {"providerModel", "fake-model"}});
  }
}

const Family kFamilies[] = {
    {"pi", ".bin/pi", "fake_chat_completions.py", "openaiBaseUrl", "Hello from fake",
     "Incorrect API key provided", "The server had an error while processing your request", true},
    {"codex", ".bin/codex", "fake_responses.py", "responsesBaseUrl", "Hello from the fake model.",
     "Incorrect API key provided", "high demand", false},
    {"opencode", "opencode-ai/bin/opencode.exe", "fake_chat_completions.py", "openaiBaseUrl", "Hello from fake",
     "Incorrect API key provided", "The server had an error while processing your request", true},
};

struct Case {
  const char* name;
  const char* key;                 // the key the provider record holds
  const char* prompt;
  const char* Family::*shown;      // what the task must show
  bool error;                      // whether the turn ends in error
};
const Case kCases[] = {
    {"plain_turn", kKey, "say hello", &Family::answer, false},
    {"outage", kKey, "FAIL_500 now", &Family::outage, true},
    {"wrong_key", "sk-wrong-key", "say hello", &Family::denied, true},
};

void PrintTo(const Family& f, std::ostream* os) { *os << f.kind; }
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class RealCliProviderErrors : public ::testing::TestWithParam<std::tuple<Family, Case>> {};

// Each family and case is its own test, so they run side by side; each starts the program
// and the CLI afresh, with nothing left of another case.
TEST_P(RealCliProviderErrors, PlainTurnWrongKeyAndOutageThroughTheProgram) {
  const Family& f = std::get<0>(GetParam());
  const Case& c = std::get<1>(GetParam());
  const fs::path cli = testkit::peers_dir() / "node_modules" / f.cli;
  if (!fs::exists(cli)) GTEST_SKIP() << f.cli << ": tests/peers/node_modules is missing (run scripts/setup)";
  const std::string want = f.*c.shown;
  testkit::TempDir dir("tw-provider-errors");
  FakeModel model(dir.path() / "api.log", f.fake, {{"FAKE_API_KEY", kKey}});
  std::map<std::string, std::string> env = {{"HTTP_PROXY", model.url()},
                                            {"HTTPS_PROXY", model.url()},
                                            {"NO_PROXY", "127.0.0.1,localhost"},
                                            {"OPENCODE_DISABLE_MODELS_FETCH", "1"},
                                            {"OPENCODE_DISABLE_AUTOUPDATE", "1"}};
  // The helper's own Claude task runs no turn; any installed CLI does for its path.
  AgentTask t(dir.path(), dir.path() / "work", real_claude_cli().empty() ? cli : real_claude_cli(), env);
  t.ok("set_cli_path", {{"kind", f.kind}, {"value", cli.string()}});
  const int64_t workspace = t.task_row()["workspace_id"];

  Json provider = t.ok("create_model_provider", {{"name", "Fake"}});
  Json edit = {{"id", provider["id"]},
               {"name", "Fake"},
               {"anthropicBaseUrl", ""},
               {"openaiBaseUrl", ""},
               {"responsesBaseUrl", ""},
               {"apiKey", c.key},
               {"models", {"fake-model"}},
               {"modelMap", Json::object()},
               {"modelContextWindows", Json::object()},
               {"proxyMode", "direct"},
               {"proxyUrl", ""},
               {"proxyNoProxy", ""}};
  edit[f.url_key] = model.url() + "/v1";
  t.ok("update_model_provider", edit);
  t.ok("set_model_provider_enabled", {{"id", provider["id"]}, {"enabled", true}});
  const int64_t id = t.ok("create_task", {{"workspaceId", workspace},
                                          {"title", f.kind},
                                          {"model", "sonnet"},
                                          {"effort", "high"},
                                          {"permissionMode", "default"},
                                          {"cliKind", f.kind}})["id"];
  choose_model(t, f.kind, id, provider["id"]);

  t.seen.clear();
  Json part = {{"kind", "text"}, {"text", c.prompt}};
  // OpenCode's send answers when its turn ends, after its own retries of an outage.
  t.ok("send_message", {{"taskId", id}, {"parts", {part}}, {"displaySegments", {part}}}, 150s);
  Json end = t.wait_event(
      [&](const Json& e) {
        if (e["event"] != "task/status" || e["payload"]["taskId"] != id) return false;
        const std::string s = e["payload"]["status"];
        return s == "idle" || s == "success" || s == "error";
      },
      "the end of the turn", 150s);
  std::string shown, said;
  for (const auto& e : t.seen) {
    if (e["event"] != "event/" + std::to_string(id)) continue;
    shown += e["payload"].dump() + "\n";
    if (e["payload"].value("kind", "") == "assistant_text") said += e["payload"].value("text", "");
  }
  ASSERT_FALSE(end.is_null()) << shown << t.program().stderr_text();
  EXPECT_EQ(end["payload"]["status"] == "error", c.error) << shown;
  if (c.error) {
    EXPECT_NE(shown.find(want), std::string::npos) << shown;
    EXPECT_EQ(said, "") << shown;
  } else {
    EXPECT_EQ(said, want) << shown;
  }
  // The key of the record is what reached the provider.
  if (f.logs_key) {
    EXPECT_NE(model.log().find(std::string("Bearer ") + c.key), std::string::npos) << model.log();
  }
}

INSTANTIATE_TEST_SUITE_P(Families, RealCliProviderErrors, ::testing::Combine(::testing::ValuesIn(kFamilies), ::testing::ValuesIn(kCases)),
                         [](const ::testing::TestParamInfo<std::tuple<Family, Case>>& i) {
                           return std::string(std::get<0>(i.param).kind) + "_" + std::get<1>(i.param).name;
                         });

}  // namespace
}  // namespace tw::testing
