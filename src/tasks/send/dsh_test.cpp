// The dsh arm of send_message with a model of a TarnWheel provider: the provider is written
// into dsh and the model selected before the prompt; a provider that cannot be used is
// refused before any key reaches dsh, and the task ends in error.
#include "drivers/dsh/dsh.h"
#include "store/task_family_config.h"
#include "store/tasks.h"
#include "tasks/send/test_fixture.h"

namespace tw::send::testing {
namespace {

class DshSendTest : public CommandFixture {
 protected:
  void SetUp() override {
    const std::string path = std::string(TW_SOURCE_DIR) + "/tests/fakes/dsh:" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
    env_.emplace_back("PATH", path);
    env_.emplace_back("FAKE_DSH_LOG", (root_ / "dsh.jsonl").string());
    start();
    dsh::install(app_);
    driver::registry(app_).add(store::CliKind::kDsh, std::make_shared<dsh::DshAgent>());
    dsh_ = app_.try_state<dsh::DshDriver>();
    with_store([&](store::Conn& c) {
      store::set_task_cli_kind(c, task_, store::CliKind::kDsh);
      auto row = store::create_model_provider(c, "Deep Seek");
      store::ModelProviderEdit edit;
      edit.id = row.id;
      edit.name = "Deep Seek";
      edit.api_key = " sk-test ";
      edit.models = {"deepseek-chat"};
      edit.openai_base_url = "https://api.example/v1";
      store::update_model_provider(c, edit);
      store::set_model_provider_enabled(c, row.id, true);
      provider_ = row.id;
    });
  }
  void TearDown() override {
    if (dsh_) boost::asio::co_spawn(io_, dsh_->shutdown_dsh_web(), boost::asio::use_future).get();
    CommandFixture::TearDown();
  }
  void model(const std::optional<std::string>& m) {
    with_store([&](store::Conn& c) { store::set_dsh_config(c, task_, "standard", m, std::nullopt); });
  }
  std::vector<std::string> methods() {
    std::vector<std::string> out;
    for (auto& l : read_jsonl(root_ / "dsh.jsonl")) {
      if (l["kind"] == "rpc" && l["method"] != "host.describe") out.push_back(l["method"]);
    }
    return out;
  }
  Json rpc(const std::string& method) {
    for (auto& l : read_jsonl(root_ / "dsh.jsonl")) {
      if (l["kind"] == "rpc" && l["method"] == method) return l["payload"];
    }
    return nullptr;
  }

  std::shared_ptr<dsh::DshDriver> dsh_;
  std::string provider_;
};

TEST_F(DshSendTest, ProviderModelIsInjectedAndSelected) {
  model(provider_ + "/deepseek-chat/latest");
  Answer a = call("send_message", send_args("fixture:text_turn"));
  ASSERT_TRUE(a.ok) << a.value;
  ASSERT_TRUE(wait_last_status("success"));
  EXPECT_EQ(methods(), (std::vector<std::string>{"session.create", "commands/execute", "credentials.set",
                                                 "settings.mutate", "session.selectModel", "session.prompt"}));
  const std::string slug = dsh::dsh_provider_slug(provider_);
  EXPECT_EQ(rpc("credentials.set"), (Json{{"ref", dsh::dsh_api_key_env(provider_)}, {"value", "sk-test"}}));
  EXPECT_EQ(rpc("session.selectModel")["provider"], slug);
  EXPECT_EQ(rpc("session.selectModel")["model"], "deepseek-chat/latest");
}

TEST_F(DshSendTest, ProvidersThatCannotBeUsedAreRefusedBeforeAnyKeyIsSent) {
  struct Case { const char* name; std::function<void()> arrange; std::string error; };
  const std::vector<Case> cases = {
      {"unknown provider", [&] { model("gone/m"); }, "invalid input: TarnWheel 供应商「gone」不存在，请重新选择"},
      {"disabled provider",
       [&] {
         model(provider_ + "/deepseek-chat");
         with_store([&](store::Conn& c) { store::set_model_provider_enabled(c, provider_, false); });
       },
       "invalid input: TarnWheel 供应商「Deep Seek」未启用或未配置 API Key/接口地址"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    sink_.clear();
    Answer a = call("send_message", send_args("hi"));
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.value, c.error);
    EXPECT_EQ(stored_status(), store::TaskStatus::kError);
    EXPECT_EQ(statuses(), (std::vector<std::string>{"running", "error"}));
    // The turn's flags were cleared: the next send is not refused as a second turn.
    auto instance = boost::asio::co_spawn(io_, dsh_->current_instance(), boost::asio::use_future).get();
    ASSERT_TRUE(instance);
    EXPECT_FALSE(instance->turn_is_running(task_));
  }
  for (const auto& m : methods()) EXPECT_NE(m, "credentials.set");
}

}  // namespace
}  // namespace tw::send::testing
