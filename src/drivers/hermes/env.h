// The writer of Hermes's environment file (~/.hermes/.env). The Hermes commands build the
// complete list of lines; this saves it with a backup of the previous file. The file
// holds API keys, so it and its backup are private to the user (0600).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace tw::hermes_env {

// The backup beside `path`: its name followed by ".bak" (".env.bak" for ".env").
std::filesystem::path env_backup_path(const std::filesystem::path& path);

// Copies an existing file to its backup, creates the missing parent folders and replaces
// the file with the lines joined by "\n" (plus a final "\n" when not empty), through a
// temporary sibling and a rename. A line holding a line feed or carriage return would
// smuggle in another variable: the whole write is refused (AppError::invalid) before
// anything is touched. Other failures are AppError::io with the system's error text.
void write_env_file(const std::filesystem::path& path, const std::vector<std::string>& lines);

}  // namespace tw::hermes_env
