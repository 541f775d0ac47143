// Voice mode's settings and models: the wake word's fuzzy key, the seven speech models it
// knows (where each one lives under the data directory's `voice-models` folder, whether
// its files are there, their downloads), the voice settings record and the voice-mode
// commands. This build carries no speech engine; voice mode itself answers unavailable.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/core/events.h"
#include "base/json/json.h"
#include "dispatch/dispatcher.h"
#include "store/connection.h"
#include "store/enums.h"

namespace tw::voice {

enum class VoiceModelKind { kVad, kStt, kTts };
std::string_view to_wire(VoiceModelKind kind);  // "vad", "stt", "tts"

// One catalogue record. Only id, kind, display name, languages and size are ever sent.
struct VoiceModelInfo {
  std::string_view id;
  VoiceModelKind kind;
  std::string_view display_name;
  std::vector<std::string_view> langs;
  uint32_t size_mb;
  std::string_view url;       // absolute download address
  std::string_view dir_name;  // the model's folder inside voice-models
  std::vector<std::string_view> key_files;  // present (file or folder) = installed
  bool single_file;
};

// The catalogue in its fixed order.
const std::vector<VoiceModelInfo>& voice_catalogue();
// Exact, case-sensitive lookup.
const VoiceModelInfo* voice_model_spec(std::string_view id);
// <data dir>/voice-models/<dir name>.
std::filesystem::path voice_models_dir(const std::filesystem::path& data_dir, const VoiceModelInfo& model);
// Every key file exists in the model's folder (tested in order; the first missing one
// answers false).
bool voice_model_installed(const std::filesystem::path& data_dir, const VoiceModelInfo& model);
// The catalogue as `voice_list_models` answers it: for every model in order, its id,
// kind, displayName, langs, sizeMb and installed, in that key order.
nlohmann::ordered_json voice_list_models(const std::filesystem::path& data_dir);

// ---------------------------------------------------------------------------------------
// Wake word

// The character's plain Mandarin syllable (lower case, no tone, ü and ê as such); none
// for characters without a reading (Latin letters, digits, kana, punctuation, ...).
std::optional<std::string_view> pinyin_of(char32_t c);
// Appends the character's part of the fuzzy key: its syllable with zh/ch/sh, f, n and r
// folded and a final ang/eng/ing losing its g; an ASCII letter (lower-cased) or digit as
// typed; nothing for anything else.
void wake_fuzzy_pinyin_char(char32_t c, std::string& key);
// The fuzzy key of a whole word. Words that sound alike have the same key.
std::string wake_word_key(std::string_view word);

// ---------------------------------------------------------------------------------------
// Settings

struct VoiceSettings {
  std::string wake_word = "小码";
  uint64_t silence_timeout_ms = 1500;
  std::optional<std::string> stt_model_id;
  std::optional<std::string> tts_model_id;
  uint32_t tts_speaker_id = 0;
  float tts_speed = 1.0f;
  bool listen_while_speaking = true;
  bool auto_speak_replies = true;
  std::string wake_ack_text = "我在";
  bool operator==(const VoiceSettings&) const = default;
};
VoiceSettings voice_settings_default();
// The nine keys in order, absent model ids as null.
nlohmann::ordered_json to_json(const VoiceSettings& s);
// Strict: a missing key takes its default, unknown keys are skipped; a repeated key or a
// wrong type (null for a text, a negative or fractional time-out) throws json::Error.
VoiceSettings read_voice_settings(const json::Node& v);
// AppError::invalid with the first rule broken: an empty wake-word key, a time-out
// outside 500..5000 ms.
void validate_voice_settings(const VoiceSettings& s);
// The stored record under "voice_settings"; missing or unreadable reads as the defaults,
// the old acknowledgement "我在，请讲" as "我在", a model id the catalogue lacks as none.
VoiceSettings get_voice_settings(store::Conn& c);
void set_voice_settings(store::Conn& c, const VoiceSettings& s);

// ---------------------------------------------------------------------------------------
// Voice mode

inline constexpr std::string_view kVoiceUnavailable = "此版本未启用语音功能";

// The managed voice state, registered last at set-up.
class VoiceManager {
 public:
  using CancelFlag = std::shared_ptr<std::atomic<bool>>;

  // The cancel flag of the running download of each model id. Behind `mu`.
  std::map<std::string, CancelFlag> download_cancel_flags;
  // The ids whose download job is running now. Behind `mu`.
  std::set<std::string> downloads_running;
  std::mutex mu;
  // True only while a voice_enter call is between its check and its answer.
  std::atomic<bool> starting{false};
};

// Nothing ever listens or speaks in this build: returns at once.
void voice_shutdown_session(VoiceManager& manager);
// The refusal both speak commands answer: the store's error, no TTS model chosen, or
// voice being unavailable.
std::string voice_speak_prepare(store::Conn& c);

// ---------------------------------------------------------------------------------------
// Model downloads

// The payload of "voice/model": id, phase, then percent or error when present.
struct VoiceModelProgress {
  std::string id;
  std::string phase;  // downloading, extracting, done, failed
  std::optional<uint8_t> percent;
  std::optional<std::string> error;
};
nlohmann::ordered_json to_json(const VoiceModelProgress& p);

// Where a download job reads from and reports to.
struct DownloadContext {
  EventSink* events = nullptr;
  std::filesystem::path data_dir;
  std::string mirror_prefix;             // ends in "/"
  std::optional<std::string> sha256;     // the digest the file must have, lower case
};
// The download job of one model, run on the blocking pool: ends with one "done" or
// "failed" event. Archive models fail at once (this build cannot unpack what they hold).
// The model is no longer marked running when its last event goes out, so a page that
// starts it again on that event is not refused.
void voice_model_download(const DownloadContext& ctx, VoiceManager& manager, const std::string& id,
                          const VoiceManager::CancelFlag& cancel);
// Ends the running mark of the job whose cancel flag is `job`; a later job of the same
// model keeps its own.
void release_download(VoiceManager& manager, const std::string& id, const VoiceManager::CancelFlag& job);
// One GET of `url` into `path`, through `path`.part renamed on success; throws the
// message of the failure as AppError::io. `commit` runs just before the rename and may
// refuse it by throwing (a cancel that came in after the last chunk).
void voice_download_file(const DownloadContext& ctx, const std::string& id, const std::string& url,
                         const std::filesystem::path& path, const VoiceManager::CancelFlag& cancel,
                         const std::function<void()>& commit);

// voice_available, voice_list_models, the settings and voice-mode commands, the model
// downloads. `data_dir` gives the effective data directory; the settings commands reach
// the store through AppState, the voice-mode and download commands the VoiceManager.
void register_commands(dispatch::Dispatcher& d, std::function<std::filesystem::path()> data_dir);

}  // namespace tw::voice
