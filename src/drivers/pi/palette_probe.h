// Pi's slash commands for the palette: the built-in "compact" row, the reading of a
// get_commands reply, and the probe: a short-lived `pi --mode rpc --no-session` asked once
// and ended (its whole process group) whatever the outcome.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "agent_config/palette/palette.h"
#include "dispatch/app.h"
#include "platform/orphan_guard.h"

namespace tw::pi {

inline constexpr std::string_view kPaletteProbeId = "tarnwheel-palette";
inline constexpr std::chrono::seconds kPaletteProbeTimeout{20};

std::vector<palette::PaletteEntry> pi_builtin_palette_entries();

// One stdout line: none when it is not the probe's reply; else the reply's data (null when
// missing) on success, or its error text.
struct PiReplyError {
  std::string text;
};
using PiReplyOutcome = std::variant<nlohmann::json, PiReplyError>;
std::optional<PiReplyOutcome> check_pi_get_commands_reply(const nlohmann::json& line);

// The entries of a get_commands reply: "compact" first, then each new name once.
// AppError::invalid "Pi get_commands 响应缺少 commands" / "Pi get_commands 响应无效: {}".
std::vector<palette::PaletteEntry> parse_pi_get_commands(const nlohmann::json& data);

// Runs the probe in `workdir` with `program`; the entries, or AppError with the probe's
// failure text. The process group is killed when the reply arrives, on the time-out and
// on every error.
boost::asio::awaitable<std::vector<palette::PaletteEntry>> probe_pi_commands(
    std::filesystem::path workdir, std::filesystem::path program, std::shared_ptr<platform::OrphanGuard> guard,
    std::chrono::milliseconds timeout = kPaletteProbeTimeout);

// Registers Pi's palette (built-in rows, the task's own process, the probe, the
// configuration generation) in the palette's sources; the palette must be installed first.
void install_pi_palette_sources(dispatch::App& app);

}  // namespace tw::pi
