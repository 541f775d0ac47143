// Small pure operations that several feature subsystems share: version splitting, the Pi
// image block, file-hit scoring, memory-file matching, path keys, and palette entries.
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tw::helpers {

// Full Unicode lower-casing (one character may become several; final sigma handled).
std::string lower(std::string_view text);

// "1.2.3-beta.4" -> {1, 2, 3, 4}: the leading ASCII digits of each dot-separated piece,
// 0 when there are none or the number does not fit 64 bits.
std::vector<uint64_t> split_version_numbers(std::string_view version);
// Number by number; a proper prefix is the lower version.
int compare_versions(std::string_view a, std::string_view b);

struct MessagePart {
  enum class Kind { kText, kImage } kind = Kind::kText;
  std::string text;
  std::string mime;
  std::string data_base64;
};
// {"data":…,"mimeType":…,"type":"image"} for an image part; nothing for text.
std::optional<nlohmann::json> build_pi_image_block(const MessagePart& part);

struct FileHit {
  std::string rel_path;
  std::string name;
  std::string abs_path;
};
// Greedy subsequence score of an already trimmed, lower-cased query; nothing when the
// hit does not hold every query character in order.
std::optional<int64_t> score_file_hit(std::string_view query, const FileHit& hit);

// Label first (no file read), then the file's text; unreadable or non-UTF-8 files never match.
bool match_memory_file(const std::filesystem::path& path, std::string_view label, std::string_view query);

// A comparable key of a folder path: trailing separators removed. Linux paths are
// case-sensitive and use "/", so the key keeps case and separators.
std::string normalize_path_key(std::string_view path);
// Whether a terminal whose working folder is `cwd` lies at or under `path`.
bool is_terminal_under_path(std::string_view path, std::string_view cwd);

enum class SkillScope { kUser, kWorkspace, kPlugin };
std::string_view skill_scope_wire(SkillScope s);

struct DshSkill {
  std::string name;
  std::string description;
  std::filesystem::path path;
  SkillScope scope = SkillScope::kUser;
};
// The palette entry of a skill, in the palette's JSON form.
nlohmann::json build_skill_palette_entry(const DshSkill& skill);

// (name, full path) of a folder entry whose name is valid UTF-8; nothing otherwise.
std::optional<std::pair<std::string, std::filesystem::path>> dir_entry_to_named_path(
    const std::filesystem::directory_entry& entry);

// Text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);

}  // namespace tw::helpers
