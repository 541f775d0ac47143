// Unicode text operations with no product knowledge: lower-casing and UTF-8 checks.
#pragma once

#include <string>
#include <string_view>

namespace tw::helpers {

// Full Unicode lower-casing (one character may become several; final sigma handled).
std::string lower(std::string_view text);

// Text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);

}  // namespace tw::helpers
