#include "base/text/text.h"

#include <unicode/ucasemap.h>

#include <algorithm>
#include <memory>

#include "base/core/core.h"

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

bool is_valid_utf8(std::string_view s) { return tw::is_valid_utf8(s); }

std::string lossy_utf8(std::string_view s) { return tw::lossy_utf8(s); }

namespace {

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

}  // namespace

size_t white_space_at(std::string_view s, size_t i) {
  const size_t len = utf8_sequence_length(s, i);
  if (len == 0) return 0;
  const auto lead = static_cast<unsigned char>(s[i]);
  char32_t c = len == 1 ? lead : lead & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
  for (size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return is_unicode_white_space(c) ? len : 0;
}

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && is_ascii_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ascii_space(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view trim_start_unicode(std::string_view s) {
  for (size_t n; !s.empty() && (n = white_space_at(s, 0)) > 0;) s.remove_prefix(n);
  return s;
}

std::string_view trim_unicode(std::string_view s) {
  s = trim_start_unicode(s);
  // Forward, character by character: the end is where the last character that is not
  // white space stops. (Backward there is no telling where a character starts.)
  size_t end = 0;
  for (size_t i = 0; i < s.size();) {
    if (size_t w = white_space_at(s, i)) {
      i += w;
      continue;
    }
    i += std::max<size_t>(1, utf8_sequence_length(s, i));
    end = i;
  }
  return s.substr(0, end);
}

}  // namespace tw::helpers
