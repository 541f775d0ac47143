// Unicode text operations with no product knowledge: lower-casing, UTF-8 checks and
// trimming white space.
#pragma once

#include <string>
#include <string_view>

namespace tw::helpers {

// Full Unicode lower-casing (one character may become several; final sigma handled).
std::string lower(std::string_view text);

// Text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);

// Trimming keeps two sets apart on purpose: text from a terminal, a file format or a
// command line is trimmed of ASCII white space only, so a no-break or ideographic space
// the user typed stays; text people write (titles, names, messages) is trimmed of every
// Unicode White_Space character.
//
// Without space, tab, line feed, vertical tab, form feed and carriage return at either end.
std::string_view trim_ascii(std::string_view s);
// Without Unicode White_Space characters at either end (the ASCII ones, U+0085, U+00A0,
// U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000). A byte outside valid
// UTF-8 is not white space and stays, with all that follows it.
std::string_view trim_unicode(std::string_view s);
// The same at the start only.
std::string_view trim_start_unicode(std::string_view s);
// Bytes of the Unicode White_Space character at s[i]; 0 when another character, or a byte
// outside valid UTF-8, stands there.
size_t white_space_at(std::string_view s, size_t i);

}  // namespace tw::helpers
