// Base64 with the decoder's own error texts, the extension-to-MIME table and the text check.
#include <algorithm>
#include <array>
#include <cstring>

#include "base/core/core.h"
#include "features/files/files.h"

namespace tw::files {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int8_t, 256> make_decode_table() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr auto kDecode = make_decode_table();

std::string invalid_symbol(unsigned char byte, size_t at, bool last) {
  return std::string(last ? "Invalid last symbol " : "Invalid symbol ") + std::to_string(byte) +
         ", offset " + std::to_string(at) + ".";
}

struct MimeRow {
  const char* ext;
  const char* mime;
};
constexpr MimeRow kMimeTable[] = {
#include "features/files/mime_table.inc"
};

}  // namespace

void base64_append(std::string& out, std::string_view bytes) {
  // Written through a pointer into storage sized up front: terminal output passes through
  // here at tens of megabytes a second.
  const size_t start = out.size();
  out.resize(start + (bytes.size() + 2) / 3 * 4);
  char* p = out.data() + start;
  size_t i = 0;
  auto at = [&](size_t k) { return static_cast<unsigned char>(bytes[k]); };
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    *p++ = kAlphabet[(v >> 18) & 63];
    *p++ = kAlphabet[(v >> 12) & 63];
    *p++ = kAlphabet[(v >> 6) & 63];
    *p++ = kAlphabet[v & 63];
  }
  size_t rest = bytes.size() - i;
  if (rest == 1) {
    uint32_t v = at(i) << 16;
    *p++ = kAlphabet[(v >> 18) & 63];
    *p++ = kAlphabet[(v >> 12) & 63];
    *p++ = '=';
    *p++ = '=';
  } else if (rest == 2) {
    uint32_t v = (at(i) << 16) | (at(i + 1) << 8);
    *p++ = kAlphabet[(v >> 18) & 63];
    *p++ = kAlphabet[(v >> 12) & 63];
    *p++ = kAlphabet[(v >> 6) & 63];
    *p++ = '=';
  }
}

std::string base64_encode(std::string_view bytes) {
  std::string out;
  base64_append(out, bytes);
  return out;
}

std::optional<std::string> base64_decode(std::string_view text, std::string* error) {
  auto fail = [&](std::string e) -> std::optional<std::string> {
    if (error) *error = std::move(e);
    return std::nullopt;
  };
  // Symbols first, in order: a "=" counts as padding only in the final run.
  size_t data = text.size();
  while (data > 0 && text[data - 1] == '=') --data;
  for (size_t i = 0; i < data; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (kDecode[c] < 0) return fail(invalid_symbol(c, i, false));
  }
  size_t pad = text.size() - data;
  if (data % 4 == 1) return fail("Invalid input length: " + std::to_string(text.size()));
  size_t want_pad = data % 4 == 0 ? 0 : 4 - data % 4;
  if (pad != want_pad) return fail("Invalid padding");
  std::string out;
  out.reserve(data / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < data; ++i) {
    acc = (acc << 6) | static_cast<uint32_t>(kDecode[static_cast<unsigned char>(text[i])]);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  // The bits left over after the last whole byte must be zero, or two texts would decode
  // to the same bytes.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
    return fail(invalid_symbol(static_cast<unsigned char>(text[data - 1]), data - 1, true));
  }
  return out;
}

std::string mime_for_path(const fs::path& path) {
  std::string ext = path.extension().string();
  if (ext.size() < 2 || !is_valid_utf8(ext)) return "application/octet-stream";
  ext.erase(0, 1);
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  auto it = std::lower_bound(std::begin(kMimeTable), std::end(kMimeTable), ext,
                             [](const MimeRow& r, const std::string& e) { return std::strcmp(r.ext, e.c_str()) < 0; });
  if (it == std::end(kMimeTable) || ext != it->ext) return "application/octet-stream";
  return it->mime;
}

bool looks_binary(std::string_view bytes) {
  std::string_view head = bytes.substr(0, 8192);
  if (head.find('\0') != std::string_view::npos) return true;
  return !is_valid_utf8(bytes);
}

}  // namespace tw::files
