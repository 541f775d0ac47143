// Hook group ids are positions in a file. Remembering, per file, its hooks as this process
// last listed or wrote them lets an update or delete by position be refused once the file
// changed elsewhere (the CLI, a hand edit), instead of hitting whichever group moved into
// that position: hooks run commands.
#pragma once

#include <filesystem>
#include <string>

namespace tw::hooks {

// `state` is any text that changes whenever the file's hooks change (their compact JSON).
void remember_hook_positions(const std::filesystem::path& file, std::string state);
// Invalid "钩子配置已被修改，请刷新后重试" when a remembered state differs from `state`; a
// file never listed nor written by this process passes.
void check_hook_positions(const std::filesystem::path& file, const std::string& state);

}  // namespace tw::hooks
