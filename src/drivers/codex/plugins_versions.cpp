// Version folders of the plugin cache, ordered by semantic version.
#include <algorithm>
#include <cstdint>

#include "base/core/core.h"
#include "drivers/codex/plugins.h"

namespace tw::codex {

namespace {

struct SemVer {
  uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string_view> pre;
  std::string_view build;
};

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A numeric part: digits without a leading zero, within 64 bits.
std::optional<uint64_t> number(std::string_view s) {
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0') || s.size() > 19) return std::nullopt;
  uint64_t n = 0;
  for (char c : s) n = n * 10 + static_cast<uint64_t>(c - '0');
  return n;
}

// Dot-separated identifiers of [0-9A-Za-z-], none empty.
bool identifiers(std::string_view s, std::vector<std::string_view>* out) {
  if (s.empty()) return false;
  size_t start = 0;
  while (true) {
    size_t dot = s.find('.', start);
    std::string_view id = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (id.empty()) return false;
    for (char c : id) {
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-')) return false;
    }
    if (out) out->push_back(id);
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

std::optional<SemVer> parse_semver(std::string_view s) {
  SemVer v;
  size_t plus = s.find('+');
  if (plus != std::string_view::npos) {
    v.build = s.substr(plus + 1);
    if (!identifiers(v.build, nullptr)) return std::nullopt;
    s = s.substr(0, plus);
  }
  size_t dash = s.find('-');
  if (dash != std::string_view::npos) {
    if (!identifiers(s.substr(dash + 1), &v.pre)) return std::nullopt;
    for (auto id : v.pre) {
      if (all_digits(id) && id.size() > 1 && id[0] == '0') return std::nullopt;
    }
    s = s.substr(0, dash);
  }
  size_t d1 = s.find('.');
  if (d1 == std::string_view::npos) return std::nullopt;
  size_t d2 = s.find('.', d1 + 1);
  if (d2 == std::string_view::npos) return std::nullopt;
  auto a = number(s.substr(0, d1)), b = number(s.substr(d1 + 1, d2 - d1 - 1)), c = number(s.substr(d2 + 1));
  if (!a || !b || !c) return std::nullopt;
  v.major = *a;
  v.minor = *b;
  v.patch = *c;
  return v;
}

template <class T>
int cmp(const T& a, const T& b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

// Semantic-version precedence, with build metadata as the last tie-break so that the
// order is total.
int compare_semver(const SemVer& a, const SemVer& b) {
  if (int c = cmp(a.major, b.major)) return c;
  if (int c = cmp(a.minor, b.minor)) return c;
  if (int c = cmp(a.patch, b.patch)) return c;
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? 1 : -1;
  for (size_t i = 0; i < std::min(a.pre.size(), b.pre.size()); ++i) {
    bool an = all_digits(a.pre[i]), bn = all_digits(b.pre[i]);
    int c = 0;
    if (an && bn) {
      c = cmp(a.pre[i].size(), b.pre[i].size());
      if (c == 0) c = cmp(a.pre[i], b.pre[i]);
    } else if (an != bn) {
      c = an ? -1 : 1;  // numeric identifiers sort below alphanumeric ones
    } else {
      c = cmp(a.pre[i], b.pre[i]);
    }
    if (c) return c;
  }
  if (int c = cmp(a.pre.size(), b.pre.size())) return c;
  return cmp(a.build, b.build);
}

}  // namespace

bool is_semver(std::string_view name) { return parse_semver(name).has_value(); }

int compare_version_dirs(std::string_view a, std::string_view b) {
  auto va = parse_semver(a), vb = parse_semver(b);
  if (va && vb) return -compare_semver(*va, *vb);
  if (va || vb) return va ? -1 : 1;
  return -cmp(a, b);
}

std::optional<fs::path> first_sorted_subdir(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return std::nullopt;
  std::optional<std::string> best;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::nullopt;
    std::error_code sec;
    if (!it->is_directory(sec)) continue;
    std::string name = it->path().filename().string();
    if (!is_valid_utf8(name)) continue;
    if (!best || compare_version_dirs(name, *best) < 0) best = std::move(name);
  }
  if (!best) return std::nullopt;
  return folder / *best;
}

}  // namespace tw::codex
