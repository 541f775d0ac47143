// Hermes' agent on the ACP driver, as set-up installs it: its model setting carried to
// Hermes' own record of the session, and its history.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "drivers/acp/test_fixture.h"
#include "drivers/hermes/hermes.h"
#include "store/task_family_config.h"
#include "store/tasks.h"

namespace tw::hermes {
namespace {

using store::CliKind;

class HermesAgentTest : public acp::testing::AgentTest {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    install(app());
    agent_ = driver::find_driver(app(), CliKind::kHermes);
  }
};

TEST_F(HermesAgentTest, InstalledOnTheDriverItFinds) {
  ASSERT_NE(std::dynamic_pointer_cast<HermesAgent>(agent_), nullptr);
  EXPECT_EQ(app().try_state<acp::AcpDriver>(), agents_) << "install keeps the live processes' owner it finds";
}

TEST_F(HermesAgentTest, HermesModelSwitchesHermesSessionOrClearsItAndRestarts) {
  int64_t id = 0;
  std::string provider;
  {
    auto c = state_->db->lock();
    id = add_task(*c, CliKind::kHermes);
    provider = store::create_model_provider(*c, "P1").id;
    store::ModelProviderEdit edit;
    edit.id = provider;
    edit.name = "P1";
    edit.openai_base_url = "http://127.0.0.1:9/v1";
    store::update_model_provider(*c, edit);
  }
  const fs::path state_db = root_ / "home" / ".hermes" / "state.db";
  fs::create_directories(state_db.parent_path());
  auto hermes_sql = [&](const std::string& text) {
    sqlite3* db = nullptr;
    sqlite3_open(state_db.c_str(), &db);
    std::string out;
    sqlite3_exec(
        db, text.c_str(),
        [](void* o, int, char** v, char**) {
          *static_cast<std::string*>(o) = v[0] ? v[0] : "";
          return 0;
        },
        &out, nullptr);
    sqlite3_close(db);
    return out;
  };
  hermes_sql("CREATE TABLE sessions(id TEXT PRIMARY KEY, model TEXT, model_config TEXT);"
             "INSERT INTO sessions(id) VALUES ('s1');");
  auto set_model = [&](std::optional<std::string> pid, std::optional<std::string> pmodel, const char* session) {
    store::Task before, after;
    {
      auto c = state_->db->lock();
      store::set_hermes_session_id(*c, id, session);
      before = store::get_task(*c, id);
      after = store::set_hermes_model(*c, id, pid ? *pid + "/" + pmodel.value_or("") : "x", pid, pmodel);
    }
    add_pending_prompt(id);
    given("hermes_model", before, after);
    EXPECT_FALSE(has_pending_prompt(id)) << "the agent restarts whatever happened";
  };

  set_model(provider, "gpt", "s1");
  EXPECT_EQ(row(id).hermes_session_id, "s1");
  EXPECT_EQ(hermes_sql("SELECT model || '|' || model_config FROM sessions WHERE id = 's1'"),
            R"(gpt|{"api_mode":"chat_completions","base_url":"http://127.0.0.1:9/v1","provider":"custom"})");

  struct Case {
    const char* name;
    std::optional<std::string> provider, model;
    const char* session;
  };
  const Case cases[] = {
      {"only a model", std::nullopt, std::nullopt, "s1"},
      {"unknown provider", "ghost", "m", "s1"},
      {"session gone in Hermes", provider, "m", "s-missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_model(c.provider, c.model, c.session);
    EXPECT_FALSE(row(id).hermes_session_id.has_value()) << "the fallback clears the session";
  }
}

TEST_F(HermesAgentTest, NoProviderIsRefusedBeforeAnythingStarts) {
  acp::AcpLaunch l;
  l.profile = hermes_profile();
  l.cwd = work_.string();
  const size_t from = log_size();
  try {
    run(agents_->ensure_acp_process(task_, l));
    ADD_FAILURE() << "no error";
  } catch (const AppError& e) {
    EXPECT_EQ(e.text(), "Hermes 未配置模型供应商,请先在 设置 → Hermes 或运行 `hermes setup` 配置 provider 与 API Key。");
  }
  EXPECT_EQ(log_size(), from) << "no agent was started";
}

TEST_F(HermesAgentTest, HermesHistoryIsEmptyWithoutSessionOrWithoutHermes) {
  int64_t id = 0;
  {
    auto c = state_->db->lock();
    id = add_task(*c, CliKind::kHermes);
  }
  driver::TaskRef ref{id, CliKind::kHermes};
  EXPECT_TRUE(run(agent_->load_history(app(), *state_, ref)).empty());
  {
    auto c = state_->db->lock();
    store::set_hermes_session_id(*c, id, "h");
  }
  // The session is exported through `hermes`; without it the history is empty.
  testkit::ScopedEnv no_hermes("PATH", "/nonexistent");
  EXPECT_TRUE(run(agent_->load_history(app(), *state_, ref)).empty());
}

}  // namespace
}  // namespace tw::hermes
