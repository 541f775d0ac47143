// The streamed conversion as the answer stream runs it: event texts appended to one
// buffer the caller reuses. The chunks that only add a fragment to an item already open
// (nearly every chunk of a long answer) are read by a small scanner and written straight
// into the buffer, with no JSON tree and no allocation of their own; every other chunk
// takes chat_chunk_to_responses_events, so both give the same bytes. A provider writes the
// same bytes around every fragment of a long answer; once the scanner has read such a
// chunk, the next one that differs from it only inside the fragment's string is read by
// comparing those bytes and scanning the string alone.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "drivers/codex/relay/convert/convert.h"

namespace tw::codex::relay {

class ChatStreamWriter {
 public:
  explicit ChatStreamWriter(ChatStreamState state) : s_(std::move(state)) {}

  // The events of one data payload (trimmed, never empty, never "[DONE]"), appended.
  void chunk(std::string_view payload, std::string& out);
  // The same for a payload that only adds to an item already open, read by the scanner
  // alone, which checks every byte it reads: a payload it takes is valid UTF-8. False, with
  // nothing written, for any other payload.
  bool chunk_if_scanned(std::string_view payload, std::string& out) {
    return reuse_frame(payload, out) || scan_chunk(payload, out);
  }
  // Whole lines of an event stream, from the start of `bytes` (a line's start), read in
  // place for as long as each is a data line that repeats the last chunk the scanner read
  // as a frame but for the fragment's string, ends in a line feed and is at most
  // `max_line` bytes long; with the blank lines after each. What chunk() would append for
  // their payloads is appended; the answer is how many bytes were taken (0 at the first
  // line that is any other). A line taken here is one the line reader and chunk_if_scanned
  // would have read the same way, without the pass that finds its end.
  size_t frame_lines(std::string_view bytes, size_t max_line, std::string& out);
  // A frame is there to compare lines with.
  bool has_frame() const { return frame_kind_ != 0; }
  // The closing events, appended.
  void finish(std::string& out);
  // The failure that ends a stream the provider did not finish, appended.
  void fail(std::string_view message, bool final, std::string& out) {
    out += failed_responses_event(s_, message, final);
  }

  const ChatStreamState& state() const { return s_; }
  // The message's text buffer, for reuse once the stream is over.
  std::string take_message_text() { return std::move(s_.message_text); }
  // A buffer for the escaped message text the closing events repeat (kept from an earlier
  // stream, so its pages are there already), and back once the stream is over.
  void give_escape_buffer(std::string&& b) {
    escaped_message_ = std::move(b);
    escaped_message_.clear();
    escaped_upto_ = 0;
  }
  std::string take_escape_buffer() { return std::move(escaped_message_); }
  // How many chunks went through the scanner (the rest through the JSON tree).
  size_t scanned() const { return scanned_; }
  // How many of those were read against the bytes of the chunk before.
  size_t framed() const { return framed_; }

 private:
  bool scan_chunk(std::string_view payload, std::string& out);
  bool reuse_frame(std::string_view payload, std::string& out);
  void text_delta(std::string_view raw, bool escaped, std::string& out);
  void reasoning_delta(std::string_view raw, bool escaped, std::string& out);
  // Runs a tree conversion with the long texts of the stream stood in for by a marker.
  template <class F>
  void around_long_texts(bool reasoning_too, std::string_view payload, F&& convert, std::string& out);
  void forget_frame();

  ChatStreamState s_;
  std::string text_;  // a fragment with escapes, decoded
  size_t scanned_ = 0;
  size_t framed_ = 0;
  // The bytes before and after the fragment's string (its quotes included) in the last
  // chunk the scanner read that only added text (kind 1) or reasoning (kind 2).
  int frame_kind_ = 0;
  std::string frame_head_, frame_tail_;
  // An event's bytes between the fragment and its sequence number; they change only when
  // an item opens or closes, which only the tree does.
  std::string text_mid_, reasoning_mid_;
  // The digits of the last sequence number a delta carried.
  struct SequenceText {
    char digits[24];
    size_t size = 0;
    uint64_t value = 0;
    std::string_view of(uint64_t n);
  } sequence_text_;
  // The random part of the markers, made when first needed.
  std::string marker_hex_;
  // The message text as the writer escapes it, up to byte `escaped_upto_` of the text: a
  // long answer's closing events come in two conversions (the finish reason, the end
  // marker), and the text only grows, so each escapes only what was added since.
  std::string escaped_message_;
  size_t escaped_upto_ = 0;
};

}  // namespace tw::codex::relay
