// The voice settings record: one JSON text under "voice_settings", read strictly, written
// with its nine keys in order. An unreadable stored text never fails a read; the next
// successful save replaces it.
#include <charconv>
#include <cmath>

#include <nlohmann/json.hpp>

#include "base/core/core.h"
#include "features/voice/voice.h"
#include "store/settings.h"

namespace tw::voice {

namespace {

constexpr std::string_view kSettingsKey = "voice_settings";
// An acknowledgement earlier versions shipped as the default.
constexpr std::string_view kOldAck = "我在，请讲";

// The shortest decimal that reads back as the same float, taken as a double, so 1.1f is
// written as 1.1 and not as 1.100000023841858.
double float_for_json(float f) {
  if (!std::isfinite(f)) return 0.0;
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, f);
  double d = 0;
  std::from_chars(buf, r.ptr, d);
  return d;
}

}  // namespace

VoiceSettings voice_settings_default() { return VoiceSettings{}; }

nlohmann::ordered_json to_json(const VoiceSettings& s) {
  nlohmann::ordered_json j;
  j["wakeWord"] = s.wake_word;
  j["silenceTimeoutMs"] = s.silence_timeout_ms;
  j["sttModelId"] = s.stt_model_id ? nlohmann::ordered_json(*s.stt_model_id) : nlohmann::ordered_json(nullptr);
  j["ttsModelId"] = s.tts_model_id ? nlohmann::ordered_json(*s.tts_model_id) : nlohmann::ordered_json(nullptr);
  j["ttsSpeakerId"] = s.tts_speaker_id;
  j["ttsSpeed"] = float_for_json(s.tts_speed);
  j["listenWhileSpeaking"] = s.listen_while_speaking;
  j["autoSpeakReplies"] = s.auto_speak_replies;
  j["wakeAckText"] = s.wake_ack_text;
  return j;
}

VoiceSettings read_voice_settings(const json::Node& v) {
  VoiceSettings s = voice_settings_default();
  json::Record("VoiceSettings")
      .defaulted("wakeWord", s.wake_word, json::as_string)
      .defaulted("silenceTimeoutMs", s.silence_timeout_ms, json::as_u64)
      .defaulted("sttModelId", s.stt_model_id, json::as_opt_string)
      .defaulted("ttsModelId", s.tts_model_id, json::as_opt_string)
      .defaulted("ttsSpeakerId", s.tts_speaker_id, json::as_u32)
      .defaulted("ttsSpeed", [&](const json::Node& n) { s.tts_speed = static_cast<float>(json::as_f64(n)); })
      .defaulted("listenWhileSpeaking", s.listen_while_speaking, json::as_bool)
      .defaulted("autoSpeakReplies", s.auto_speak_replies, json::as_bool)
      .defaulted("wakeAckText", s.wake_ack_text, json::as_string)
      .read(v);
  return s;
}

void validate_voice_settings(const VoiceSettings& s) {
  if (wake_word_key(s.wake_word).empty()) throw AppError::invalid("唤醒词无效：归一化后为空");
  if (s.silence_timeout_ms < 500 || s.silence_timeout_ms > 5000) throw AppError::invalid("静音超时须在 500~5000ms");
}

VoiceSettings get_voice_settings(store::Conn& c) {
  std::optional<std::string> text = store::get_setting(c, kSettingsKey);
  if (!text) return voice_settings_default();
  VoiceSettings s;
  try {
    s = json::read_text(*text, read_voice_settings);
  } catch (const json::Error&) {
    return voice_settings_default();
  }
  if (s.wake_ack_text == kOldAck) s.wake_ack_text = voice_settings_default().wake_ack_text;
  if (s.stt_model_id && !voice_model_spec(*s.stt_model_id)) s.stt_model_id.reset();
  if (s.tts_model_id && !voice_model_spec(*s.tts_model_id)) s.tts_model_id.reset();
  return s;
}

void set_voice_settings(store::Conn& c, const VoiceSettings& s) {
  store::set_setting(c, kSettingsKey, to_json(s).dump());
}

}  // namespace tw::voice
