// Writing a code point as UTF-8, for the readers that decode escapes (JSON, TOML, the
// relay's stream) and the searches that build folded forms.
#pragma once

#include <string>

namespace tw {

// Appends `cp` as one to four bytes; a caller hands only code points it has checked
// (at most U+10FFFF, no lone surrogate unless it means to pass one on).
void append_utf8(std::string& out, char32_t cp);

}  // namespace tw
