#include "features/voice/voice.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace tw::voice
