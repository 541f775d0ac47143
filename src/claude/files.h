// Whole-file reads of the CLI's own files; a missing, unreadable or non-UTF-8 file reads
// as absent so that the tickers simply try again.
#pragma once

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "platform/platform.h"

namespace tw::claude::detail {

inline std::optional<std::string> read_text_file(const std::filesystem::path& path, std::string* error = nullptr) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (error) *error = std::strerror(errno);
    return std::nullopt;
  }
  std::stringstream buf;
  buf << in.rdbuf();
  if (in.bad()) {
    if (error) *error = "read failed";
    return std::nullopt;
  }
  std::string text = buf.str();
  if (!platform::is_valid_utf8(text)) {
    if (error) *error = "stream did not contain valid UTF-8";
    return std::nullopt;
  }
  return text;
}

}  // namespace tw::claude::detail
