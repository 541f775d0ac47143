// Voice through the real program over its WebSocket: the settings round trip and their
// refusals, voice mode answering unavailable, and a model download through the
// deployment's mirror from a loopback file server.
#include <gtest/gtest.h>

#include <fstream>

#include "support/file_server.h"
#include "support/program.h"
#include "support/testkit.h"
#include "support/ws_client.h"

namespace tw::testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

class VoiceWsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Json deployment = {{"downloadMirrorPrefix", server_.url("/")}};
    testkit::write_file(root_.path() / "config" / "com.tarnwheel.desktop" / "deployment.json", deployment.dump());
    program_ = std::make_unique<Program>(root_.path());
    ws_ = std::make_unique<WsClient>(program_->port(), window_options(*program_));
  }
  Json ok(const std::string& cmd, const Json& args) { return ws_->ok(cmd, args, 30s); }
  std::string err(const std::string& cmd, const Json& args) { return ws_->err(cmd, args, 30s); }
  // Events named `name` until `last` says the sequence is over.
  std::vector<Json> events_until(const std::string& name, const std::function<bool(const Json&)>& last) {
    std::vector<Json> out;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto e = ws_->next_event(1s);
      if (!e || e->value("event", "") != name) continue;
      out.push_back((*e)["payload"]);
      if (last(out.back())) break;
    }
    return out;
  }

  testkit::FileServer server_;
  TempDir root_;
  std::unique_ptr<Program> program_;
  std::unique_ptr<WsClient> ws_;
};

TEST_F(VoiceWsTest, SettingsRoundTripAndRefusals) {
  Json defaults = ok("get_voice_settings", Json::object());
  EXPECT_EQ(defaults, Json::parse(R"({"wakeWord":"小码","silenceTimeoutMs":1500,"sttModelId":null,"ttsModelId":null,)"
                                  R"("ttsSpeakerId":0,"ttsSpeed":1.0,"listenWhileSpeaking":true,"autoSpeakReplies":true,)"
                                  R"("wakeAckText":"我在"})"));
  Json mine = defaults;
  mine["wakeWord"] = "Hey 小码";
  mine["silenceTimeoutMs"] = 2500;
  mine["ttsModelId"] = "melo-tts-zh_en";
  mine["wakeAckText"] = "";
  EXPECT_EQ(ok("set_voice_settings", {{"value", mine}}), Json(nullptr));
  EXPECT_EQ(ok("get_voice_settings", Json::object()), mine);

  const std::pair<Json, std::string> refused[] = {
      {[&] { Json v = mine; v["wakeWord"] = "？！"; return v; }(), "invalid input: 唤醒词无效：归一化后为空"},
      {[&] { Json v = mine; v["silenceTimeoutMs"] = 5001; return v; }(), "invalid input: 静音超时须在 500~5000ms"},
      {[&] { Json v = mine; v["listenWhileSpeaking"] = "yes"; return v; }(),
       "invalid args `value` for command `set_voice_settings`: invalid type: string \"yes\", expected a boolean"},
  };
  for (const auto& [value, text] : refused) {
    EXPECT_EQ(err("set_voice_settings", {{"value", value}}), text);
    EXPECT_EQ(ok("get_voice_settings", Json::object()), mine);
  }
  EXPECT_EQ(err("set_voice_settings", Json::object()).rfind("invalid args `value` for command `set_voice_settings`", 0), 0u);
}

TEST_F(VoiceWsTest, VoiceModeAnswersUnavailable) {
  EXPECT_EQ(ok("voice_available", Json::object()), false);
  EXPECT_EQ(err("voice_enter", {{"taskId", 987654}}), "invalid input: 此版本未启用语音功能");
  auto events = events_until("voice/state", [](const Json&) { return true; });
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], (Json{{"taskId", 987654}, {"state", "idle"}, {"error", "此版本未启用语音功能"}}));
  EXPECT_EQ(err("voice_speak_text", {{"sourceKey", "tts-preview"}, {"text", "你好"}}),
            "invalid input: 尚未选择 TTS 模型，请到 设置→语音 下载并选择");
  EXPECT_EQ(ok("voice_exit", Json::object()), Json(nullptr));
  EXPECT_EQ(ok("voice_stop_speaking", Json::object()), Json(nullptr));
}

TEST_F(VoiceWsTest, TheDetectorDownloadsThroughTheMirror) {
  const std::string target = "/https://github.com/k2-fsa/sherpa-onnx/releases/download/asr-models/silero_vad.onnx";
  server_.set(target, {.body = std::string(200000, 'm'), .chunk = 20000});
  EXPECT_EQ(ok("voice_download_model", {{"id", "silero-vad"}}), Json(nullptr));
  auto events = events_until("voice/model", [](const Json& p) { return p["phase"] == "done" || p["phase"] == "failed"; });
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front(), (Json{{"id", "silero-vad"}, {"phase", "downloading"}}));
  EXPECT_EQ(events.back(), (Json{{"id", "silero-vad"}, {"phase", "done"}}));
  EXPECT_EQ(events[events.size() - 2]["percent"], 100);
  Json list = ok("voice_list_models", Json::object());
  EXPECT_EQ(list[0]["id"], "silero-vad");
  EXPECT_EQ(list[0]["installed"], true);
  EXPECT_EQ(ok("voice_delete_model", {{"id", "silero-vad"}}), Json(nullptr));
  EXPECT_EQ(ok("voice_list_models", Json::object())[0]["installed"], false);
  EXPECT_EQ(err("voice_delete_model", {{"id", "nope"}}), "invalid input: 未知模型");
}

}  // namespace
}  // namespace tw::testing
