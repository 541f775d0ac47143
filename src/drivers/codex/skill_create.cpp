// A new Codex skill from its template.
#include "drivers/codex/skill_create.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/config_files/yaml_tree.h"
#include "base/core/core.h"
#include "base/text/text.h"

namespace tw::codex {

namespace fs = std::filesystem;

namespace {

// C0 controls, DEL, C1 controls (U+0080..U+009F, two bytes in UTF-8) and the seven
// characters no file name on every system may hold.
bool has_illegal_name_char(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7F) return true;
    if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) <= 0x9F) return true;
    if (std::string_view("\"*:<>?|").find(static_cast<char>(c)) != std::string_view::npos) return true;
  }
  return false;
}

// The words of the name (split at Unicode white space) joined by "-", lower-cased.
std::string folder_name_of(std::string_view name) {
  std::string joined;
  std::string word;
  auto flush = [&] {
    if (word.empty()) return;
    if (!joined.empty()) joined += '-';
    joined += word;
    word.clear();
  };
  for (size_t i = 0; i < name.size();) {
    if (size_t n = helpers::white_space_at(name, i)) {
      flush();
      i += n;
    } else {
      word += name[i++];
    }
  }
  flush();
  return helpers::lower(joined);
}

// One front-matter line of a new skill. The emitter leaves a plain scalar plain and quotes
// one that would read back as another value ("Use when: x", "yes", "", "#tag"); a value no
// YAML reader would take (control characters, noncharacters) is refused with `refusal`.
std::string front_matter_line(const char* key, const std::string& value, const char* refusal) {
  config_files::YamlValue map = config_files::YamlValue::mapping();
  map.insert(key, config_files::YamlValue::string(value));
  std::string yaml;
  try {
    yaml = config_files::emit_yaml(map);
  } catch (const std::exception&) {
    throw AppError::invalid(refusal);
  }
  if (!yaml.empty() && yaml.back() != '\n') yaml += '\n';
  return yaml;
}

// Creates the file (it must not exist) with the text; the failing call's error, else none.
std::error_code write_new_file(const fs::path& file, std::string_view text) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return {errno, std::generic_category()};
  std::error_code err;
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = {errno, std::generic_category()};
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0 && !err) err = {errno, std::generic_category()};
  return err;
}

}  // namespace

std::string create_skill_dir(const fs::path& codex_home, std::string_view raw_name,
                                   std::string_view raw_description) {
  const fs::path skills_root = codex_home / "skills";
  const std::string name(helpers::trim_unicode(raw_name));
  if (name.empty()) throw AppError::invalid("技能名不能为空");
  if (name.find('/') != std::string::npos || name.find('\\') != std::string::npos ||
      name.find("..") != std::string::npos) {
    throw AppError::invalid("技能名不能包含路径分隔符");
  }
  if (has_illegal_name_char(name)) throw AppError::invalid("技能名包含非法字符");
  const std::string folder = folder_name_of(name);
  if (folder.empty() || folder.front() == '.') throw AppError::invalid("技能名无效");
  const fs::path skill_dir = skills_root / folder;
  std::error_code ec;
  if (fs::symlink_status(skill_dir, ec).type() != fs::file_type::not_found) {
    if (ec && ec != std::errc::no_such_file_or_directory) {
      throw AppError::io("创建目录 " + skill_dir.string() + " 失败: " + ec.message());
    }
    throw AppError::invalid("技能「" + skill_dir.string() + "」已存在");
  }
  ec.clear();
  std::string description(helpers::trim_unicode(raw_description));
  for (char& c : description) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  // The front matter is built before anything is created, so a value the emitter refuses
  // leaves no empty folder behind.
  const std::string text = "---\n" + front_matter_line("name", name, "技能名包含非法字符") +
                           front_matter_line("description", description, "技能描述包含非法字符") +
                           "---\n\n<!-- 在此编写技能正文 -->\n";
  fs::create_directories(skills_root, ec);
  if (ec) throw AppError::io("创建目录 " + skill_dir.string() + " 失败: " + ec.message());
  // The last step creates the skill's own folder and fails when something took the name
  // meanwhile, so an existing skill is never written into.
  if (!fs::create_directory(skill_dir, ec) || ec) {
    if (!ec) throw AppError::invalid("技能「" + skill_dir.string() + "」已存在");
    throw AppError::io("创建目录 " + skill_dir.string() + " 失败: " + ec.message());
  }
  if (auto err = write_new_file(skill_dir / "SKILL.md", text)) throw AppError::io("写入 SKILL.md 失败: " + err.message());
  return skill_dir.string();
}

}  // namespace tw::codex
