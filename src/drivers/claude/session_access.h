// What search and import read of Claude Code's and Qoder's sessions beside the driver's
// SessionFiles. Included through claude.h.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "drivers/driver/session_files.h"

namespace tw::claude {

// The latest non-blank "ai-title" line's title, trimmed.
std::optional<std::string> last_ai_title(std::string_view transcript);
// What a transcript's title is cut from: its latest AI title, else the first user line
// that is the user's own (a slash command's arguments, else its name with its slash);
// empty when there is none.
std::string transcript_title(std::string_view transcript);
// The same of a transcript file, read a line at a time; none when it is not a regular
// file that reads whole as UTF-8.
std::optional<std::string> transcript_file_title(const std::filesystem::path& transcript);
// The transcripts of a project folder, oldest last write first.
std::vector<driver::OutsideSession> list_project_sessions(const std::filesystem::path& project_dir);

}  // namespace tw::claude
