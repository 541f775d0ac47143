// HTTP pieces the drivers share. So far the line reader of server-sent event streams:
// it splits a body arriving in arbitrary chunks into lines, caps their length and
// decodes them as UTF-8 only once they are whole, so a character split between two
// chunks arrives intact.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/core.h"

namespace tw::http {

class SseLineReader {
 public:
  // A line longer than this is dropped whole (up to its line feed) instead of growing the
  // buffer without bound.
  static constexpr size_t kDefaultMaxLine = size_t{16} << 20;

  explicit SseLineReader(size_t max_line = kDefaultMaxLine) : max_line_(max_line) {}

  // Calls on_line(std::string_view) for every line completed by `chunk`, in order: the
  // text before a "\n" without its trailing "\r"/"\n", invalid UTF-8 replaced by U+FFFD.
  // The view is valid during the call only. Text after the last "\n" waits for more.
  template <class F>
  void feed(std::string_view chunk, F&& on_line) {
    while (!chunk.empty()) {
      size_t nl = chunk.find('\n');
      std::string_view head = nl == std::string_view::npos ? chunk : chunk.substr(0, nl);
      if (skipping_) {
        if (nl != std::string_view::npos) skipping_ = false;
      } else if (buf_.size() + head.size() > max_line_) {
        buf_.clear();
        ++dropped_;
        skipping_ = nl == std::string_view::npos;
      } else if (nl != std::string_view::npos && buf_.empty()) {
        emit(head, on_line);  // the common case: a whole line inside one chunk, no copy
      } else {
        buf_.append(head);
        if (nl != std::string_view::npos) {
          emit(buf_, on_line);
          buf_.clear();
        }
      }
      if (nl == std::string_view::npos) break;
      chunk.remove_prefix(nl + 1);
    }
  }

  // Lines dropped for being longer than the cap.
  size_t dropped_lines() const { return dropped_; }
  // Bytes waiting for their line feed.
  size_t pending() const { return buf_.size(); }

 private:
  template <class F>
  void emit(std::string_view line, F& on_line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    if (is_valid_utf8(line)) {
      on_line(line);
    } else {
      std::string fixed = lossy_utf8(line);
      on_line(std::string_view(fixed));
    }
  }

  size_t max_line_;
  std::string buf_;
  bool skipping_ = false;
  size_t dropped_ = 0;
};

}  // namespace tw::http
