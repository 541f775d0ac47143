// A new Codex skill from its template.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tw::codex {

// A new user skill under <codex home>/skills: the name is checked, the folder named by
// its words joined with "-" in lower case, created only when nothing stands there, and
// its SKILL.md written from the template. Name and description are quoted in the front
// matter when their plain form would read back as something else. Answers the folder.
std::string create_skill_dir(const std::filesystem::path& codex_home, std::string_view name, std::string_view description);

}  // namespace tw::codex
