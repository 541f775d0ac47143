// Voice mode's model catalogue: the seven speech models it knows, where each one lives
// under the data directory's `voice-models` folder, and whether its files are there.
// This build carries no speech engine; voice mode itself answers unavailable.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "dispatch/dispatch.h"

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
// kind, displayName, langs, sizeMb and installed.
nlohmann::json voice_list_models(const std::filesystem::path& data_dir);

// voice_available, voice_list_models. `data_dir` gives the effective data directory.
void register_commands(dispatch::Dispatcher& d, std::function<std::filesystem::path()> data_dir);

}  // namespace tw::voice
