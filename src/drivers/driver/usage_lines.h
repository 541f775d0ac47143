// Reading session files one line at a time, and the few JSON accessors the scans share.
// Session files run to hundreds of megabytes, so a file is read in blocks and each line is
// parsed into one reused parser, never turned into a tree of owned values.
#pragma once

#include <simdjson.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "session/line_json.h"

namespace tw::usage::detail {

using El = simdjson::dom::element;

// Reads a scan's session files through one buffer kept for the whole scan, so that a
// scan of thousands of files allocates (and the kernel zeroes) its buffer once.
class FileLines {
 public:
  // A file of up to `whole` bytes is read once, whole, and checked and split in memory;
  // a larger one is checked in a first pass and read again in blocks of `block` bytes,
  // holding only what its longest line needs.
  static constexpr size_t kWhole = 16u << 20;
  static constexpr size_t kBlock = 1u << 20;
  FileLines() : FileLines(kWhole, kBlock) {}
  FileLines(size_t whole, size_t block) : whole_(whole), block_(block) {}

  // Calls f(line) for each line of the file (a carriage return before the line feed is
  // dropped; a last line without a line feed is included). False, with no line given,
  // when the file is not a regular file, cannot be opened or is not valid UTF-8; a read
  // error part-way ends the file there.
  bool each_line(const std::filesystem::path& path, const std::function<void(std::string_view)>& f);

 private:
  // Room for `size` bytes, the first `keep` kept; the new room is not zeroed.
  void reserve(size_t size, size_t keep);
  size_t last_line_feed(size_t fresh, size_t end) const;
  bool check_rest(int fd, size_t used);
  void lines_in_blocks(int fd, const std::function<void(std::string_view)>& f);

  size_t whole_, block_;
  std::unique_ptr<char[]> buf_;
  size_t cap_ = 0;
};

// One file's lines through a buffer of its own (FileLines, for a single file).
bool for_each_file_line(const std::filesystem::path& path, const std::function<void(std::string_view)>& f);

class LineParser {
 public:
  // The line's value, valid until the next call. A line holding bytes that are not UTF-8
  // is parsed with them replaced by U+FFFD; none when it still is not one JSON value.
  std::optional<El> parse(std::string_view line);

 private:
  simdjson::dom::parser parser_;
  std::string lossy_;
};

inline std::optional<El> field(El obj, std::string_view key) {
  El out;
  if (obj[key].get(out) != simdjson::SUCCESS) return std::nullopt;
  return out;
}
inline std::optional<std::string_view> str_field(El obj, std::string_view key) {
  std::string_view out;
  if (obj[key].get_string().get(out) != simdjson::SUCCESS) return std::nullopt;
  return out;
}
inline bool true_field(El obj, std::string_view key) {
  bool out = false;
  return obj[key].get_bool().get(out) == simdjson::SUCCESS && out;
}
// A non-negative JSON integer; 0 for anything else (negative, fraction, text, missing).
using session::detail::count_field;

// A file or folder name as text, with invalid sequences replaced.
std::string name_text(const std::filesystem::path& p);

}  // namespace tw::usage::detail
