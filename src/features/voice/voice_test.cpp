#include "features/voice/voice.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "store/settings.h"
#include "support/file_server.h"
#include "support/testkit.h"

namespace tw::voice {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

TEST(VoiceModels, ListShowsTheCatalogueInOrderWithInstalledFlags) {
  testkit::TempDir data("tw-voice");
  testkit::NullSink sink;
  testkit::CommandRunner runner(sink);
  register_commands(runner.dispatcher(), [&] { return data.path(); });

  struct Case {
    const char* name;
    std::vector<std::string> files;  // made under voice-models
    std::vector<std::string> installed;
  };
  const Case cases[] = {
      {"fresh data directory", {}, {}},
      {"the single-file detector", {"silero-vad/silero_vad.onnx"}, {"silero-vad"}},
      {"some key files missing", {"sherpa-onnx-whisper-base/base-encoder.int8.onnx", "vits-melo-tts-zh_en/model.onnx"},
       {"silero-vad"}},
      // dict is a folder: a key file may be one.
      {"folders as key files",
       {"vits-melo-tts-zh_en/lexicon.txt", "vits-melo-tts-zh_en/tokens.txt", "vits-melo-tts-zh_en/dict/x"},
       {"silero-vad", "melo-tts-zh_en"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& f : c.files) testkit::write_file(data.path() / "voice-models" / f, "x");
    Json list = runner.ok("voice_list_models", Json::object());
    std::vector<std::string> ids, installed;
    for (const auto& m : list) {
      ids.push_back(m["id"]);
      if (m["installed"].get<bool>()) installed.push_back(m["id"]);
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"silero-vad", "sense-voice-small-int8", "whisper-base-int8",
                                             "whisper-small-int8", "paraformer-zh-int8", "kokoro-multi-lang-v1_1",
                                             "melo-tts-zh_en"}));
    EXPECT_EQ(installed, c.installed);
    ASSERT_EQ(list.size(), 7u);
    // The wire keeps the record's field order.
    const std::string first =
        R"([{"id":"silero-vad","kind":"vad","displayName":"Silero VAD","langs":["multi"],"sizeMb":2,"installed":)";
    EXPECT_EQ(runner.ok_wire("voice_list_models", Json::object()).substr(0, first.size()), first);
    EXPECT_EQ(list[1], (Json{{"id", "sense-voice-small-int8"},
                             {"kind", "stt"},
                             {"displayName", "SenseVoice Small (int8)"},
                             {"langs", {"zh", "yue", "en", "ja", "ko"}},
                             {"sizeMb", 240},
                             {"installed", false}}));
  }
  EXPECT_EQ(runner.ok("voice_available", Json::object()), false);
}

TEST(VoiceModels, LookupIsExact) {
  ASSERT_NE(voice_model_spec("silero-vad"), nullptr);
  EXPECT_EQ(voice_model_spec("Silero-VAD"), nullptr);
  EXPECT_EQ(voice_model_spec("silero-vad ")  , nullptr);
  EXPECT_EQ(voice_models_dir("/d", *voice_model_spec("melo-tts-zh_en")), fs::path("/d/voice-models/vits-melo-tts-zh_en"));
}

// ---------------------------------------------------------------------------------------
// Wake word

TEST(WakeWordKey, SyllablesFoldTogether) {
  const std::pair<const char*, const char*> cases[] = {
      {"小码", "xiaoma"}, {"张", "zan"},      {"脏", "zan"},      {"是", "si"},     {"四", "si"},
      {"车", "ce"},       {"册", "ce"},       {"方", "han"},      {"航", "han"},    {"能", "len"},
      {"冷", "len"},      {"日", "li"},       {"你好", "lihao"},  {"星", "xin"},    {"心", "xin"},
      {"双", "suan"},     {"中", "zong"},     {"熊", "xiong"},    {"女", "lü"},     {"略", "lüe"},
      {"〇", "lin"},      {"嗯", "l"},        {"Hey 小码", "heyxiaoma"}, {"R2-D2", "r2d2"},
      {"HEY", "hey"},     {"hey", "hey"},     {"fn", "fn"},       {"Ok小码2号", "okxiaoma2hao"},
      // Empty keys: nothing, white space, punctuation, emoji, kana, full-width letters.
      {"", ""},           {"   ", ""},        {"，。！?", ""},     {"😀🎉", ""},     {"こんにちは", ""},
      {"ＡＢＣ", ""},
      // A compatibility ideograph and one of extension B have readings too.
      {"\xEF\xA4\x80", "qi"}, {"\xF0\xA0\x80\x80", "he"},
      // Bytes that are not UTF-8 add nothing; an overlong 'A' is not an A.
      {"\xFF\xFEok", "ok"}, {"\xC1\x81", ""},
  };
  for (const auto& [word, key] : cases) {
    SCOPED_TRACE(word);
    EXPECT_EQ(wake_word_key(word), key);
  }
}

TEST(WakeWordKey, SyllableEdgesOfTheFolds) {
  // Syllables the reading table gives no character for, fed through the folding rule by
  // way of characters that read as them.
  ASSERT_EQ(pinyin_of(U'嗯'), std::optional<std::string_view>("n"));
  ASSERT_EQ(pinyin_of(U'女'), std::optional<std::string_view>("nü"));
  EXPECT_EQ(pinyin_of(U'A'), std::nullopt);
  EXPECT_EQ(pinyin_of(U'あ'), std::nullopt);
  std::string key;
  wake_fuzzy_pinyin_char(U'嗯', key);
  wake_fuzzy_pinyin_char(U'7', key);
  wake_fuzzy_pinyin_char(U'Q', key);
  wake_fuzzy_pinyin_char(U'-', key);
  EXPECT_EQ(key, "l7q");
  // A word's key is its characters' keys one after another.
  EXPECT_EQ(wake_word_key("小码"), wake_word_key("小") + wake_word_key("码"));
}

// ---------------------------------------------------------------------------------------
// Settings and voice mode through the dispatcher

struct VoiceCommands : ::testing::Test {
  VoiceCommands() : runner(sink) {
    st = testkit::open_state(data.path());
    runner.app().manage(st);
    runner.app().manage(manager);
    register_commands(runner.dispatcher(), [this] { return data.path(); });
  }
  std::optional<std::string> stored() { return store::get_setting(*st->db->lock(), "voice_settings"); }
  void store_raw(const std::string& text) { store::set_setting(*st->db->lock(), "voice_settings", text); }
  Json settings_with(const Json& changes) {
    Json v = runner.ok("get_voice_settings", Json::object());
    for (const auto& [k, x] : changes.items()) v[k] = x;
    return v;
  }

  testkit::TempDir data{"tw-voice"};
  testkit::RecordingSink sink;
  testkit::CommandRunner runner;
  std::shared_ptr<state::AppState> st;
  std::shared_ptr<VoiceManager> manager = std::make_shared<VoiceManager>();
};

const char* kDefaultsWire =
    R"({"wakeWord":"小码","silenceTimeoutMs":1500,"sttModelId":null,"ttsModelId":null,"ttsSpeakerId":0,)"
    R"("ttsSpeed":1.0,"listenWhileSpeaking":true,"autoSpeakReplies":true,"wakeAckText":"我在"})";

TEST_F(VoiceCommands, StoredSettingsAreReadLeniently) {
  EXPECT_EQ(runner.ok_wire("get_voice_settings", Json::object()), kDefaultsWire);
  struct Case {
    const char* name;
    std::string stored;
    Json expect_changes;  // over the defaults
  };
  const Case cases[] = {
      {"not JSON", "{wake", Json::object()},
      {"time-out as text", R"({"wakeWord":"阿福","silenceTimeoutMs":"1500"})", Json::object()},
      {"a fractional time-out", R"({"silenceTimeoutMs":1500.5})", Json::object()},
      {"a repeated key", R"({"wakeWord":"甲","wakeWord":"乙"})", Json::object()},
      {"null wake word", R"({"wakeWord":null})", Json::object()},
      {"only the wake word", R"({"wakeWord":"阿福"})", {{"wakeWord", "阿福"}}},
      {"unknown keys skipped", R"({"wakeWord":"阿福","extra":[1,2]})", {{"wakeWord", "阿福"}}},
      {"unknown model id reads as none, a wrong kind stays",
       R"({"sttModelId":"nope","ttsModelId":"whisper-base-int8"})", {{"ttsModelId", "whisper-base-int8"}}},
      {"old acknowledgement", R"({"wakeAckText":"我在，请讲"})", Json::object()},
      {"empty acknowledgement stays", R"({"wakeAckText":""})", {{"wakeAckText", ""}}},
      {"a number of speed", R"({"ttsSpeed":2,"ttsSpeakerId":7})", {{"ttsSpeed", 2.0}, {"ttsSpeakerId", 7}}},
  };
  const Json defaults = Json::parse(kDefaultsWire);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store_raw(c.stored);
    Json want = defaults;
    for (const auto& [k, v] : c.expect_changes.items()) want[k] = v;
    EXPECT_EQ(runner.ok("get_voice_settings", Json::object()), want);
  }
}

TEST_F(VoiceCommands, SavingRoundTripsAndRefusalsKeepTheStoredRecord) {
  Json good = settings_with({{"wakeWord", "Hey 小码"},
                             {"silenceTimeoutMs", 500},
                             {"sttModelId", "sense-voice-small-int8"},
                             {"ttsModelId", "melo-tts-zh_en"},
                             {"ttsSpeakerId", 3},
                             {"ttsSpeed", 1.1},
                             {"listenWhileSpeaking", false},
                             {"wakeAckText", ""}});
  EXPECT_EQ(runner.ok("set_voice_settings", {{"value", good}}), Json(nullptr));
  const std::string saved =
      R"({"wakeWord":"Hey 小码","silenceTimeoutMs":500,"sttModelId":"sense-voice-small-int8",)"
      R"("ttsModelId":"melo-tts-zh_en","ttsSpeakerId":3,"ttsSpeed":1.1,"listenWhileSpeaking":false,)"
      R"("autoSpeakReplies":true,"wakeAckText":""})";
  EXPECT_EQ(stored(), saved);
  EXPECT_EQ(runner.ok_wire("get_voice_settings", Json::object()), saved);

  struct Case {
    const char* name;
    Json value;
    std::string error;
  };
  const std::string bad_args = "invalid args `value` for command `set_voice_settings`: ";
  const Case cases[] = {
      {"punctuation only", settings_with({{"wakeWord", "，。！"}}), "invalid input: 唤醒词无效：归一化后为空"},
      {"spaces only", settings_with({{"wakeWord", "   "}}), "invalid input: 唤醒词无效：归一化后为空"},
      {"empty", settings_with({{"wakeWord", ""}}), "invalid input: 唤醒词无效：归一化后为空"},
      {"the wake word is checked first", settings_with({{"wakeWord", "!!"}, {"silenceTimeoutMs", 100}}),
       "invalid input: 唤醒词无效：归一化后为空"},
      {"499", settings_with({{"silenceTimeoutMs", 499}}), "invalid input: 静音超时须在 500~5000ms"},
      {"5001", settings_with({{"silenceTimeoutMs", 5001}}), "invalid input: 静音超时须在 500~5000ms"},
      {"time-out as text", settings_with({{"silenceTimeoutMs", "1500"}}),
       bad_args + "invalid type: string \"1500\", expected u64"},
      {"negative time-out", settings_with({{"silenceTimeoutMs", -1}}),
       bad_args + "invalid value: integer `-1`, expected u64"},
      {"speaker beyond 32 bits", settings_with({{"ttsSpeakerId", 4294967296LL}}),
       bad_args + "invalid value: integer `4294967296`, expected u32"},
      {"null wake word", settings_with({{"wakeWord", nullptr}}), bad_args + "invalid type: null, expected a string"},
      {"not an object", Json("x"), bad_args + "invalid type: string \"x\", expected struct VoiceSettings"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(runner.err("set_voice_settings", {{"value", c.value}}), c.error);
    EXPECT_EQ(stored(), saved);
  }
  // The limits themselves pass.
  for (int ms : {500, 5000}) {
    EXPECT_EQ(runner.ok("set_voice_settings", {{"value", settings_with({{"silenceTimeoutMs", ms}})}}), Json(nullptr));
  }
}

std::vector<Json> events_named(testkit::RecordingSink& sink, const std::string& name) {
  std::vector<Json> out;
  for (const auto& e : sink.snapshot()) {
    if (e.name == name) out.push_back(e.payload);
  }
  return out;
}

TEST_F(VoiceCommands, VoiceModeIsUnavailable) {
  for (int i = 0; i < 3; ++i) EXPECT_EQ(runner.ok("voice_available", Json::object()), false);
  EXPECT_EQ(runner.err("voice_enter", {{"taskId", 424242}}), "invalid input: 此版本未启用语音功能");
  EXPECT_EQ(events_named(sink, "voice/state"),
            (std::vector<Json>{{{"taskId", 424242}, {"state", "idle"}, {"error", "此版本未启用语音功能"}}}));

  // Concurrent calls: each is refused one way or the other, and nothing stays starting.
  std::vector<std::thread> threads;
  std::atomic<int> unavailable{0}, starting{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      std::string e = runner.err("voice_enter", {{"taskId", i}});
      if (e == "invalid input: 此版本未启用语音功能") ++unavailable;
      else if (e == "invalid input: 语音模式正在启动") ++starting;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(unavailable + starting, 8);
  EXPECT_EQ(events_named(sink, "voice/state").size(), 1u + static_cast<size_t>(unavailable.load()));
  EXPECT_FALSE(manager->starting.load());

  sink.clear();
  EXPECT_EQ(runner.ok("voice_exit", Json::object()), Json(nullptr));
  EXPECT_EQ(runner.ok("voice_stop_speaking", Json::object()), Json(nullptr));
  EXPECT_TRUE(sink.snapshot().empty());

  const std::string no_tts = "invalid input: 尚未选择 TTS 模型，请到 设置→语音 下载并选择";
  EXPECT_EQ(runner.err("voice_speak_text", {{"sourceKey", "tts-preview"}, {"text", "你好"}}), no_tts);
  EXPECT_EQ(runner.err("voice_speak_sentence", {{"text", ""}}), no_tts);
  runner.ok("set_voice_settings", {{"value", settings_with({{"ttsModelId", "kokoro-multi-lang-v1_1"}})}});
  EXPECT_EQ(runner.err("voice_speak_text", {{"sourceKey", "tts-preview"}, {"text", std::string(10000, 'x')}}),
            "invalid input: 此版本未启用语音功能");
  EXPECT_EQ(runner.err("voice_speak_sentence", {{"text", "x"}}), "invalid input: 此版本未启用语音功能");
  // An id that is not in the catalogue reads as none: back to the first refusal.
  store_raw(R"({"ttsModelId":"gone-model"})");
  EXPECT_EQ(runner.err("voice_speak_sentence", {{"text", "x"}}), no_tts);
}

// ---------------------------------------------------------------------------------------
// Downloads from a loopback server, through the mirror of the deployment configuration

using testkit::FileServer;

const std::string kVadPath = "/https://github.com/k2-fsa/sherpa-onnx/releases/download/asr-models/silero_vad.onnx";

struct VoiceDownloads : VoiceCommands {
  VoiceDownloads() { write_deployment(Json::object()); }
  void write_deployment(Json extra) {
    extra["downloadMirrorPrefix"] = server.url("/");
    testkit::write_file(config.path() / "com.tarnwheel.desktop" / "deployment.json", extra.dump());
  }
  // The events of one model until its last one ("done" or "failed").
  std::vector<Json> run_to_end(const std::string& id) {
    EXPECT_TRUE(sink.wait_for([&](const std::vector<testkit::Recorded>& all) {
      for (const auto& e : all) {
        if (e.name == "voice/model" && e.payload["id"] == id &&
            (e.payload["phase"] == "done" || e.payload["phase"] == "failed"))
          return true;
      }
      return false;
    }));
    std::vector<Json> out;
    for (const auto& e : events_named(sink, "voice/model")) {
      if (e["id"] == id) out.push_back(e);
    }
    return out;
  }
  std::vector<Json> download(const std::string& id) {
    sink.clear();
    EXPECT_EQ(runner.ok("voice_download_model", {{"id", id}}), Json(nullptr));
    return run_to_end(id);
  }
  fs::path vad_file() { return data.path() / "voice-models" / "silero-vad" / "silero_vad.onnx"; }
  std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream b;
    b << in.rdbuf();
    return b.str();
  }
  std::vector<std::string> leftovers() {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(data.path() / "voice-models", ec);
         !ec && it != fs::recursive_directory_iterator(); ++it) {
      out.push_back(fs::relative(it->path(), data.path() / "voice-models").string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  FileServer server;
  testkit::TempDir config{"tw-voice-config"};
  testkit::ScopedEnv config_env{"XDG_CONFIG_HOME", config.path().string()};
};

std::vector<std::string> phases(const std::vector<Json>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    out.push_back(e["phase"].get<std::string>() + (e.contains("percent") ? " " + e["percent"].dump() : ""));
  }
  return out;
}

TEST_F(VoiceDownloads, TheDetectorInstallsWithRisingPercents) {
  const std::string body(300000, 'v');
  server.set(kVadPath, {.body = body, .chunk = 3000});
  std::vector<Json> events = download("silero-vad");
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front(), (Json{{"id", "silero-vad"}, {"phase", "downloading"}}));
  EXPECT_EQ(events.back(), (Json{{"id", "silero-vad"}, {"phase", "done"}}));
  int last = 0;
  for (size_t i = 1; i + 1 < events.size(); ++i) {
    int p = events[i]["percent"];
    EXPECT_GT(p, last);
    EXPECT_LE(p, 100);
    last = p;
  }
  EXPECT_EQ(last, 100);
  EXPECT_EQ(read(vad_file()), body);
  EXPECT_EQ(leftovers(), (std::vector<std::string>{"silero-vad", "silero-vad/silero_vad.onnx"}));
  EXPECT_TRUE(runner.ok("voice_list_models", Json::object())[0]["installed"].get<bool>());
  // The mirror takes the whole upstream address after its prefix.
  ASSERT_EQ(server.seen().size(), 1u);
  EXPECT_EQ(server.seen()[0].target, kVadPath);
}

TEST_F(VoiceDownloads, FramingsAndFailures) {
  struct Case {
    const char* name;
    FileServer::Answer answer;
    std::vector<std::string> phases;
    std::string error;  // of the last event; empty when it is "done"
  };
  const std::string body(5000, 'w');
  const Case cases[] = {
      {"no length: only the first progress event", {.body = body, .framing = FileServer::Framing::kNoLength},
       {"downloading", "done"}, ""},
      {"chunked", {.body = body, .framing = FileServer::Framing::kChunked, .chunk = 1000}, {"downloading", "done"}, ""},
      {"404", {.status = 404, .reason = "Not Found", .body = "gone"}, {"failed"}, "下载失败，HTTP 404 Not Found"},
      {"status without a reason phrase", {.status = 599, .reason = "", .body = "?"}, {"failed"}, "下载失败，HTTP 599"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.set(kVadPath, c.answer);
    std::vector<Json> events = download("silero-vad");
    EXPECT_EQ(phases(events), c.phases);
    if (c.error.empty()) {
      EXPECT_EQ(read(vad_file()), body);
      EXPECT_EQ(runner.ok("voice_delete_model", {{"id", "silero-vad"}}), Json(nullptr));
    } else {
      EXPECT_EQ(events.back()["error"], c.error);
    }
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
  }
}

TEST_F(VoiceDownloads, AFailedDownloadAgainKeepsTheInstalledCopy) {
  server.set(kVadPath, {.body = "first copy"});
  ASSERT_EQ(download("silero-vad").back()["phase"], "done");
  struct Case {
    const char* name;
    FileServer::Answer answer;
    std::string error_prefix;
  };
  const Case cases[] = {
      {"500", {.status = 500, .reason = "Internal Server Error", .body = "x"}, "下载失败，HTTP 500 Internal Server Error"},
      {"cut short", {.body = std::string(1000, 'n'), .framing = FileServer::Framing::kShortOfLength, .announced = 5000},
       "读取响应失败: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.set(kVadPath, c.answer);
    std::vector<Json> events = download("silero-vad");
    ASSERT_EQ(events.back()["phase"], "failed");
    EXPECT_EQ(events.back()["error"].get<std::string>().substr(0, c.error_prefix.size()), c.error_prefix);
    EXPECT_EQ(read(vad_file()), "first copy");
    EXPECT_EQ(leftovers(), (std::vector<std::string>{"silero-vad", "silero-vad/silero_vad.onnx"}));
  }
}

TEST_F(VoiceDownloads, ADigestFromTheDeploymentIsChecked) {
  server.set(kVadPath, {.body = "abc"});
  write_deployment({{"voiceModelSha256", {{"silero-vad", std::string(64, 'e')}}}});
  std::vector<Json> events = download("silero-vad");
  EXPECT_EQ(events.back()["error"],
            "SHA256 校验失败：期望 " + std::string(64, 'e') +
                "，实得 ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
  // Upper-case digests are the same digest.
  write_deployment({{"voiceModelSha256", {{"silero-vad", "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD"}}}});
  EXPECT_EQ(download("silero-vad").back()["phase"], "done");
  EXPECT_EQ(read(vad_file()), "abc");
}

// The page may start a model again on its last event, so by then the model is no longer
// running; and the end of an older job never ends the mark of a newer one.
TEST(VoiceDownloadJob, TheLastEventComesAfterTheRunningMarkIsGone) {
  struct Sink : EventSink {
    VoiceManager* manager = nullptr;
    std::vector<bool> running_at_event;
    void emit(std::string_view, nlohmann::json payload) override {
      std::lock_guard lock(manager->mu);
      running_at_event.push_back(manager->downloads_running.count(payload["id"].get<std::string>()) > 0);
    }
  };
  VoiceManager manager;
  Sink sink;
  sink.manager = &manager;
  testkit::TempDir data("tw-voice-job");
  DownloadContext ctx;
  ctx.events = &sink;
  ctx.data_dir = data.path();
  auto start = [&](const std::string& id) {
    auto flag = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard lock(manager.mu);
    manager.download_cancel_flags[id] = flag;
    manager.downloads_running.insert(id);
    return flag;
  };
  auto old_job = start("no-such-model");
  voice_model_download(ctx, manager, "no-such-model", old_job);
  EXPECT_EQ(sink.running_at_event, std::vector<bool>{false});

  auto new_job = start("no-such-model");
  release_download(manager, "no-such-model", old_job);
  EXPECT_EQ(manager.downloads_running.count("no-such-model"), 1u);
  release_download(manager, "no-such-model", new_job);
  EXPECT_EQ(manager.downloads_running.count("no-such-model"), 0u);
}

TEST_F(VoiceDownloads, ArchivesAndUnknownIdsFailBeforeAnyRequest) {
  for (const auto& m : voice_catalogue()) {
    if (m.single_file) continue;
    SCOPED_TRACE(std::string(m.id));
    std::vector<Json> events = download(std::string(m.id));
    EXPECT_EQ(events, (std::vector<Json>{{{"id", std::string(m.id)}, {"phase", "failed"}, {"error", "此版本未启用语音功能"}}}));
  }
  EXPECT_EQ(download("Silero-VAD"),
            (std::vector<Json>{{{"id", "Silero-VAD"}, {"phase", "failed"}, {"error", "未知模型"}}}));
  EXPECT_TRUE(server.seen().empty());
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

TEST_F(VoiceDownloads, CancelAndDeleteEndARunningDownload) {
  EXPECT_EQ(runner.ok("voice_cancel_download", {{"id", "silero-vad"}}), Json(nullptr));  // never downloaded
  EXPECT_EQ(runner.ok("voice_delete_model", {{"id", "silero-vad"}}), Json(nullptr));
  EXPECT_EQ(runner.err("voice_delete_model", {{"id", "nope"}}), "invalid input: 未知模型");

  // A slow body: 100 chunks a second apart would take minutes.
  server.set(kVadPath, {.body = std::string(100 * 1024, 's'), .chunk = 1024, .pause = std::chrono::milliseconds(1000)});
  for (const char* how : {"voice_cancel_download", "voice_delete_model"}) {
    SCOPED_TRACE(how);
    sink.clear();
    runner.ok("voice_download_model", {{"id", "silero-vad"}});
    ASSERT_TRUE(sink.wait_for([](const std::vector<testkit::Recorded>& all) { return !all.empty(); }));
    EXPECT_EQ(runner.err("voice_download_model", {{"id", "silero-vad"}}), "invalid input: 模型 silero-vad 正在下载");
    // The part file is opened right after the first event.
    EXPECT_TRUE(testkit::eventually([&] { return fs::exists(vad_file().string() + ".part"); }));
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(runner.ok(how, {{"id", "silero-vad"}}), Json(nullptr));
    std::vector<Json> events = run_to_end("silero-vad");
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(3));
    EXPECT_EQ(events.back(), (Json{{"id", "silero-vad"}, {"phase", "failed"}, {"error", "已取消"}}));
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
    // The job is over: a new download may start.
    ASSERT_TRUE(testkit::eventually([&] {
      std::lock_guard lock(manager->mu);
      return manager->downloads_running.empty();
    }));
  }
}

TEST_F(VoiceDownloads, DeletingAnInstalledModelRemovesItsFolder) {
  server.set(kVadPath, {.body = "model"});
  ASSERT_EQ(download("silero-vad").back()["phase"], "done");
  testkit::write_file(data.path() / "voice-models" / "silero-vad" / "extra" / "f", "x");
  EXPECT_EQ(runner.ok("voice_delete_model", {{"id", "silero-vad"}}), Json(nullptr));
  EXPECT_FALSE(fs::exists(data.path() / "voice-models" / "silero-vad"));
  EXPECT_FALSE(runner.ok("voice_list_models", Json::object())[0]["installed"].get<bool>());
}

}  // namespace
}  // namespace tw::voice
