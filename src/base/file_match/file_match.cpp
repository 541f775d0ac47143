#include "base/file_match/file_match.h"

#include <unicode/utf8.h>

#include <fstream>
#include <iterator>
#include <vector>

#include "base/text/text.h"

namespace tw::helpers {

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

std::optional<std::pair<std::string, std::filesystem::path>> dir_entry_to_named_path(
    const std::filesystem::directory_entry& entry) {
  std::string name = entry.path().filename().string();
  if (!is_valid_utf8(name)) return std::nullopt;
  return std::make_pair(name, entry.path());
}

}  // namespace tw::helpers
