// A file read one block at a time and handed out one line at a time, for files that may be
// far larger than what a reader should hold (agent transcripts run to gigabytes): what is
// held is one block and the longest line seen, whatever the file's size.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>

namespace tw {

class LineFile {
 public:
  // Opens `path` for reading, or none with `ec` set. With `regular_only` a symbolic link
  // (ELOOP) and anything but a regular file (EINVAL) are refused, and opening never waits
  // on a FIFO.
  static std::optional<LineFile> open(const std::filesystem::path& path, std::error_code& ec,
                                      bool regular_only = false);
  LineFile(LineFile&& other) noexcept;
  LineFile& operator=(LineFile&& other) noexcept;
  LineFile(const LineFile&) = delete;
  LineFile& operator=(const LineFile&) = delete;
  ~LineFile();

  // The next piece of the file, up to the next line feed (not included); false once the
  // last piece was handed out, or on a read error (then `error()` is set). The file's text
  // is its pieces joined by line feeds: n line feeds make n + 1 pieces, the last being what
  // follows the last feed (empty when the file ends with one, or is empty). The view lives
  // until the next call.
  bool next(std::string_view& piece);
  // Where in the file the piece last handed out begins.
  uint64_t offset() const { return piece_offset_; }
  const std::error_code& error() const { return error_; }
  // Back to the first piece.
  void rewind();
  // The bytes [offset, offset + length), or none when they cannot all be read.
  std::optional<std::string> read_at(uint64_t offset, size_t length) const;
  // Up to `length` bytes from `offset` into `out`: how many (fewer at the end of the
  // file), or none on a read error.
  std::optional<size_t> read_up_to(uint64_t offset, char* out, size_t length) const;

 private:
  explicit LineFile(int fd) : fd_(fd) {}
  bool fill();

  int fd_ = -1;
  std::unique_ptr<char[]> buf_;
  size_t cap_ = 0;
  size_t begin_ = 0;  // first byte not yet handed out
  size_t end_ = 0;    // end of the bytes read
  size_t scanned_ = 0;  // bytes below this hold no line feed past begin_
  uint64_t buf_offset_ = 0;  // file offset of buf_[0]
  uint64_t read_offset_ = 0;
  uint64_t piece_offset_ = 0;
  bool eof_ = false;
  bool done_ = false;
  std::error_code error_;
};

// f(line, offset) for each line of the file as for_each_line splits a text: a carriage
// return before the feed dropped, no empty piece after a final feed. `f` may return false
// to stop early. False when a read failed (file.error() says why).
namespace line_file_detail {
template <class F>
bool call(F& f, std::string_view line, uint64_t offset) {
  if constexpr (std::is_same_v<std::invoke_result_t<F&, std::string_view, uint64_t>, bool>) {
    return f(line, offset);
  } else {
    f(line, offset);
    return true;
  }
}
}  // namespace line_file_detail

template <class F>
bool for_each_file_line(LineFile& file, F&& f) {
  std::string_view piece;
  // An empty piece is a line unless it is the last one, which is known only at the next.
  std::optional<uint64_t> empty_at;
  while (file.next(piece)) {
    if (empty_at && !line_file_detail::call(f, std::string_view(), *empty_at)) return true;
    empty_at.reset();
    if (piece.empty()) {
      empty_at = file.offset();
      continue;
    }
    if (piece.back() == '\r') piece.remove_suffix(1);
    if (!line_file_detail::call(f, piece, file.offset())) return true;
  }
  return !file.error();
}

}  // namespace tw
