// The Hermes slash-command palette: Hermes's nine built-in commands, the commands live
// Hermes sessions reported over ACP, and the skills in the Hermes home.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "agent_config/palette/palette.h"

namespace tw::hermes {

// help, model, tools, context, reset, compress, steer, queue, version.
std::vector<palette::PaletteEntry> hermes_builtin_commands();

// The reported command objects of the Hermes tasks among `lists` (task id -> the commands
// its live ACP session last reported), in the map's order. Other families' tasks (Kimi
// Code shares the map) are left out: their commands mean nothing to Hermes.
std::vector<nlohmann::json> hermes_reported_commands(const std::map<int64_t, std::vector<nlohmann::json>>& lists,
                                                     const std::function<bool(int64_t task_id)>& is_hermes_task);

// Built-ins, then reported commands (a known name replaces the entry in its place), then
// the skills of `hermes_home`/skills whose names are not taken. No home: no skills.
std::vector<palette::PaletteEntry> build_hermes_palette(const std::vector<nlohmann::json>& reported,
                                                        const std::optional<std::filesystem::path>& hermes_home);

}  // namespace tw::hermes
