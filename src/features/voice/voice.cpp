#include "features/voice/voice.h"

#include <system_error>

#include <nlohmann/json.hpp>

namespace tw::voice {

namespace fs = std::filesystem;

namespace {

#define TW_SHERPA "https://github.com/k2-fsa/sherpa-onnx/releases/download/"

const std::vector<VoiceModelInfo> kCatalogue = {
    {"silero-vad", VoiceModelKind::kVad, "Silero VAD", {"multi"}, 2, TW_SHERPA "asr-models/silero_vad.onnx",
     "silero-vad", {"silero_vad.onnx"}, true},
    {"sense-voice-small-int8", VoiceModelKind::kStt, "SenseVoice Small (int8)", {"zh", "yue", "en", "ja", "ko"}, 240,
     TW_SHERPA "asr-models/sherpa-onnx-sense-voice-zh-en-ja-ko-yue-2024-07-17.tar.bz2",
     "sherpa-onnx-sense-voice-zh-en-ja-ko-yue-2024-07-17", {"model.int8.onnx", "tokens.txt"}, false},
    {"whisper-base-int8", VoiceModelKind::kStt, "Whisper Base (int8)", {"multi"}, 198,
     TW_SHERPA "asr-models/sherpa-onnx-whisper-base.tar.bz2", "sherpa-onnx-whisper-base",
     {"base-encoder.int8.onnx", "base-decoder.int8.onnx", "base-tokens.txt"}, false},
    {"whisper-small-int8", VoiceModelKind::kStt, "Whisper Small (int8)", {"multi"}, 610,
     TW_SHERPA "asr-models/sherpa-onnx-whisper-small.tar.bz2", "sherpa-onnx-whisper-small",
     {"small-encoder.int8.onnx", "small-decoder.int8.onnx", "small-tokens.txt"}, false},
    {"paraformer-zh-int8", VoiceModelKind::kStt, "Paraformer 中文 (int8)", {"zh"}, 240,
     TW_SHERPA "asr-models/sherpa-onnx-paraformer-zh-2024-03-09.tar.bz2", "sherpa-onnx-paraformer-zh-2024-03-09",
     {"model.int8.onnx", "tokens.txt"}, false},
    {"kokoro-multi-lang-v1_1", VoiceModelKind::kTts, "Kokoro 多语种", {"zh", "en"}, 360,
     TW_SHERPA "tts-models/kokoro-multi-lang-v1_1.tar.bz2", "kokoro-multi-lang-v1_1",
     {"model.onnx", "voices.bin", "tokens.txt", "lexicon-us-en.txt", "lexicon-zh.txt", "dict", "espeak-ng-data"},
     false},
    {"melo-tts-zh_en", VoiceModelKind::kTts, "MeloTTS 中英混说", {"zh", "en"}, 170,
     TW_SHERPA "tts-models/vits-melo-tts-zh_en.tar.bz2", "vits-melo-tts-zh_en",
     {"model.onnx", "lexicon.txt", "tokens.txt", "dict"}, false},
};

#undef TW_SHERPA

}  // namespace

std::string_view to_wire(VoiceModelKind kind) {
  switch (kind) {
    case VoiceModelKind::kVad:
      return "vad";
    case VoiceModelKind::kStt:
      return "stt";
    case VoiceModelKind::kTts:
      return "tts";
  }
  return "vad";
}

const std::vector<VoiceModelInfo>& voice_catalogue() { return kCatalogue; }

const VoiceModelInfo* voice_model_spec(std::string_view id) {
  for (const auto& m : kCatalogue) {
    if (m.id == id) return &m;
  }
  return nullptr;
}

fs::path voice_models_dir(const fs::path& data_dir, const VoiceModelInfo& model) {
  return data_dir / "voice-models" / std::string(model.dir_name);
}

bool voice_model_installed(const fs::path& data_dir, const VoiceModelInfo& model) {
  const fs::path dir = voice_models_dir(data_dir, model);
  for (auto key : model.key_files) {
    std::error_code ec;
    if (!fs::exists(dir / std::string(key), ec)) return false;
  }
  return true;
}

nlohmann::ordered_json voice_list_models(const fs::path& data_dir) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& m : kCatalogue) {
    nlohmann::ordered_json langs = nlohmann::ordered_json::array();
    for (auto l : m.langs) langs.push_back(std::string(l));
    nlohmann::ordered_json entry;
    entry["id"] = std::string(m.id);
    entry["kind"] = std::string(to_wire(m.kind));
    entry["displayName"] = std::string(m.display_name);
    entry["langs"] = std::move(langs);
    entry["sizeMb"] = m.size_mb;
    entry["installed"] = voice_model_installed(data_dir, m);
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace tw::voice
