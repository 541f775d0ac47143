// Whole-file reads of the CLI's own files; a missing, unreadable or non-UTF-8 file reads
// as absent so that the tickers simply try again.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/core/core.h"

namespace tw::claude::detail {

inline std::optional<std::string> read_text_file(const std::filesystem::path& path, std::string* error = nullptr) {
  std::error_code ec;
  std::optional<std::string> text = read_file(path, ec);
  if (!text) {
    if (error) *error = ec.message();
    return std::nullopt;
  }
  if (!is_valid_utf8(*text)) {
    if (error) *error = "stream did not contain valid UTF-8";
    return std::nullopt;
  }
  return text;
}

}  // namespace tw::claude::detail
