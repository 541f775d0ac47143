#include <algorithm>
#include <unordered_set>

#include "drivers/opencode/opencode.h"
#include "drivers/opencode/text_util.h"

namespace tw::opencode {

namespace {

bool white_at(std::string_view s, size_t i) { return i < s.size() && detail::white_space_len(s, i) > 0; }

// True when the character that ends just before `i` is white space.
bool white_before(std::string_view s, size_t i) {
  if (i == 0) return false;
  size_t start = i - 1;
  while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && i - start < 4) --start;
  return detail::white_space_len(s, start) == i - start;
}

std::string rewrite_skill(std::string text, const std::string& skill) {
  std::string needle = "/" + skill;
  std::string replacement = "Use the \"" + skill + "\" skill.";
  std::string out;
  size_t pos = 0;
  while (true) {
    size_t hit = text.find(needle, pos);
    if (hit == std::string::npos) break;
    size_t end = hit + needle.size();
    bool before_ok = hit == 0 || white_before(text, hit);
    bool after_ok = end == text.size() || white_at(text, end);
    out.append(text, pos, hit - pos);
    out += before_ok && after_ok ? replacement : needle;
    pos = end;
  }
  out.append(text, pos, std::string::npos);
  return out;
}

void collect_commands(const fs::path& dir, const fs::path& root, std::vector<std::string>& out,
                      std::unordered_set<std::string>& seen, int depth) {
  if (depth > 8) return;
  std::error_code ec;
  std::vector<fs::directory_entry> entries;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.path() < b.path(); });
  for (const auto& e : entries) {
    auto type = e.symlink_status(ec).type();
    std::string name = e.path().filename().string();
    if (name.empty() || name[0] == '.') continue;
    if (type == fs::file_type::directory) {
      collect_commands(e.path(), root, out, seen, depth + 1);
    } else if (type == fs::file_type::regular && name.size() > 3 && name.ends_with(".md")) {
      std::string rel = fs::relative(e.path(), root, ec).generic_string();
      rel.resize(rel.size() - 3);
      if (seen.insert(rel).second) out.push_back(rel);
    }
  }
}

}  // namespace

OpencodeInput prepare_opencode_input(std::string_view text, const std::vector<std::string>& command_names,
                                     const std::vector<std::string>& skill_names) {
  std::string_view t = detail::trim_start_unicode(text);
  if (t.empty() || t.front() != '/') return OpencodePrompt{std::string(text)};
  std::string_view rest = t.substr(1);
  size_t split = 0;
  while (split < rest.size() && detail::white_space_len(rest, split) == 0) ++split;
  std::string name(detail::trim_unicode(rest.substr(0, split)));
  std::string arguments(detail::trim_unicode(rest.substr(split)));
  if (!name.empty() && std::find(command_names.begin(), command_names.end(), name) != command_names.end()) {
    return OpencodeCommand{std::move(name), std::move(arguments)};
  }
  std::string out(text);
  for (const auto& skill : skill_names) out = rewrite_skill(std::move(out), skill);
  return OpencodePrompt{std::move(out)};
}

std::vector<std::string> opencode_command_names(const fs::path& config_home, const std::optional<fs::path>& workspace) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  if (workspace) collect_commands(*workspace / ".opencode" / "commands", *workspace / ".opencode" / "commands", out, seen, 0);
  collect_commands(config_home / "opencode" / "commands", config_home / "opencode" / "commands", out, seen, 0);
  return out;
}

}  // namespace tw::opencode
