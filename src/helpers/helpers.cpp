#include "helpers/helpers.h"

#include "core/core.h"

#include <unicode/ucasemap.h>
#include <unicode/utf8.h>

#include <fstream>
#include <iterator>
#include <memory>

namespace tw::helpers {

std::string lower(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UCaseMap, decltype(&ucasemap_close)> map(ucasemap_open("", U_FOLD_CASE_DEFAULT, &status),
                                                            &ucasemap_close);
  if (U_FAILURE(status)) return std::string(text);
  std::string out(text.size() + 16, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    status = U_ZERO_ERROR;
    int32_t n = ucasemap_utf8ToLower(map.get(), out.data(), static_cast<int32_t>(out.size()), text.data(),
                                     static_cast<int32_t>(text.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.resize(static_cast<size_t>(n));
      continue;
    }
    if (U_FAILURE(status)) return std::string(text);
    out.resize(static_cast<size_t>(n));
    return out;
  }
  return std::string(text);
}

std::vector<uint64_t> split_version_numbers(std::string_view version) {
  std::vector<uint64_t> out;
  size_t start = 0;
  for (;;) {
    size_t dot = version.find('.', start);
    std::string_view piece = version.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    uint64_t value = 0;
    bool overflow = false;
    for (char c : piece) {
      if (c < '0' || c > '9') break;
      uint64_t digit = static_cast<uint64_t>(c - '0');
      if (value > (UINT64_MAX - digit) / 10) overflow = true;
      else value = value * 10 + digit;
    }
    out.push_back(overflow ? 0 : value);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

int compare_versions(std::string_view a, std::string_view b) {
  auto x = split_version_numbers(a), y = split_version_numbers(b);
  if (x < y) return -1;
  if (y < x) return 1;
  return 0;
}

std::optional<nlohmann::json> build_pi_image_block(const MessagePart& part) {
  if (part.kind != MessagePart::Kind::kImage) return std::nullopt;
  return nlohmann::json{{"type", "image"}, {"data", part.data_base64}, {"mimeType", part.mime}};
}

namespace {

// Splits UTF-8 text into code points (invalid bytes become U+FFFD, one each).
std::vector<UChar32> code_points(std::string_view s) {
  std::vector<UChar32> out;
  int32_t i = 0, n = static_cast<int32_t>(s.size());
  while (i < n) {
    UChar32 c;
    U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), i, n, c);
    out.push_back(c < 0 ? 0xFFFD : c);
  }
  return out;
}

}  // namespace

std::optional<int64_t> score_file_hit(std::string_view query, const FileHit& hit) {
  auto f = code_points(lower(hit.rel_path));
  auto q = code_points(query);
  int64_t t = static_cast<int64_t>(code_points(lower(hit.name)).size());
  int64_t b = std::max<int64_t>(0, static_cast<int64_t>(f.size()) - t);
  int64_t score = 0;
  size_t qi = 0;
  std::optional<int64_t> last;
  for (int64_t j = 0; j < static_cast<int64_t>(f.size()) && qi < q.size(); ++j) {
    if (f[static_cast<size_t>(j)] != q[qi]) continue;
    score += j < b ? 10 : 15;
    if (last && *last == j - 1) score += 8;
    score -= j / 8;
    last = j;
    ++qi;
  }
  if (qi < q.size()) return std::nullopt;
  return score;
}

bool is_valid_utf8(std::string_view s) { return tw::is_valid_utf8(s); }

std::string lossy_utf8(std::string_view s) { return tw::lossy_utf8(s); }

bool match_memory_file(const std::filesystem::path& path, std::string_view label, std::string_view query) {
  if (lower(label).find(query) != std::string::npos) return true;
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::string text((std::istreambuf_iterator<char>(in)), {});
  if (in.bad() || !is_valid_utf8(text)) return false;
  return lower(text).find(query) != std::string::npos;
}

std::string normalize_path_key(std::string_view path) {
  std::string key(path);
  while (!key.empty() && key.back() == '/') key.pop_back();
  return key;
}

bool is_terminal_under_path(std::string_view path, std::string_view cwd) {
  std::string k = normalize_path_key(path);
  std::string c = normalize_path_key(cwd);
  if (k.empty()) return false;
  if (c == k) return true;
  return c.size() > k.size() && c.compare(0, k.size(), k) == 0 && c[k.size()] == '/';
}

std::string_view skill_scope_wire(SkillScope s) {
  switch (s) {
    case SkillScope::kUser: return "user";
    case SkillScope::kWorkspace: return "workspace";
    case SkillScope::kPlugin: return "plugin";
  }
  return "user";
}

nlohmann::json build_skill_palette_entry(const DshSkill& skill) {
  return nlohmann::json{{"id", "skill:" + skill.name},
                        {"name", skill.name},
                        {"description", skill.description},
                        {"source", "skill"},
                        {"originPath", lossy_utf8(skill.path.string())},
                        {"plugin", nullptr},
                        {"argHint", nullptr},
                        {"kind", nullptr},
                        {"skillScope", skill_scope_wire(skill.scope)}};
}

std::optional<std::pair<std::string, std::filesystem::path>> dir_entry_to_named_path(
    const std::filesystem::directory_entry& entry) {
  std::string name = entry.path().filename().string();
  if (!is_valid_utf8(name)) return std::nullopt;
  return std::make_pair(name, entry.path());
}

}  // namespace tw::helpers
