// The wake word's fuzzy key: Chinese characters by their pinyin syllable with the sounds
// people commonly mix up folded together, ASCII letters and digits as typed (letters in
// lower case), everything else dropped. The reading table is generated at build time
// from the Unihan data (tools/gen_pinyin_table.py).
#include <algorithm>
#include <cstdint>

#include "features/voice/voice.h"

namespace tw::voice {

namespace {

struct PinyinEntry {
  uint32_t cp;
  uint16_t syllable;
};

#include "pinyin_table.inc"

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool ends_with(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

// Letters counted as the key counts them: ü and ê are one letter each, though two bytes.
size_t letters(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

}  // namespace

std::optional<std::string_view> pinyin_of(char32_t c) {
  const auto* end = std::end(kPinyinTable);
  const auto* it = std::lower_bound(std::begin(kPinyinTable), end, static_cast<uint32_t>(c),
                                    [](const PinyinEntry& e, uint32_t cp) { return e.cp < cp; });
  if (it == end || it->cp != static_cast<uint32_t>(c)) return std::nullopt;
  return kPinyinSyllables[it->syllable];
}

void wake_fuzzy_pinyin_char(char32_t c, std::string& key) {
  auto syllable = pinyin_of(c);
  if (!syllable) {
    if (c >= '0' && c <= '9') key.push_back(static_cast<char>(c));
    else if (c >= 'a' && c <= 'z') key.push_back(static_cast<char>(c));
    else if (c >= 'A' && c <= 'Z') key.push_back(static_cast<char>(c - 'A' + 'a'));
    return;
  }
  std::string_view rest = *syllable;
  if (letters(rest) >= 2 && starts_with(rest, "zh")) {
    key.push_back('z');
    rest.remove_prefix(2);
  } else if (letters(rest) >= 2 && starts_with(rest, "ch")) {
    key.push_back('c');
    rest.remove_prefix(2);
  } else if (letters(rest) >= 2 && starts_with(rest, "sh")) {
    key.push_back('s');
    rest.remove_prefix(2);
  } else if (starts_with(rest, "f")) {
    key.push_back('h');
    rest.remove_prefix(1);
  } else if (starts_with(rest, "n") || starts_with(rest, "r")) {
    key.push_back('l');
    rest.remove_prefix(1);
  }
  if (letters(rest) >= 3 && (ends_with(rest, "ang") || ends_with(rest, "eng") || ends_with(rest, "ing"))) {
    rest.remove_suffix(1);
  }
  key.append(rest);
}

std::string wake_word_key(std::string_view word) {
  std::string key;
  // Decoded by hand: invalid bytes contribute nothing, as no character they might have
  // been has a reading.
  size_t i = 0;
  while (i < word.size()) {
    unsigned char b = static_cast<unsigned char>(word[i]);
    size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > word.size()) {
      ++i;
      continue;
    }
    char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    bool ok = true;
    for (size_t k = 1; k < len; ++k) {
      unsigned char n = static_cast<unsigned char>(word[i + k]);
      if ((n & 0xC0) != 0x80) {
        ok = false;
        break;
      }
      c = (c << 6) | (n & 0x3F);
    }
    // An overlong form of an ASCII letter is not that letter.
    if (!ok || (len > 1 && c < 0x80)) {
      ++i;
      continue;
    }
    wake_fuzzy_pinyin_char(c, key);
    i += len;
  }
  return key;
}

}  // namespace tw::voice
