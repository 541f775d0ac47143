// The streamed conversion as the answer stream runs it: event texts appended to one
// buffer the caller reuses. The chunks that only add a fragment to an item already open
// (nearly every chunk of a long answer) are read by a small scanner and written straight
// into the buffer, with no JSON tree and no allocation of their own; every other chunk
// takes chat_chunk_to_responses_events, so both give the same bytes.
#pragma once

#include <string>
#include <string_view>

#include "drivers/codex/relay/convert/convert.h"

namespace tw::codex::relay {

class ChatStreamWriter {
 public:
  explicit ChatStreamWriter(ChatStreamState state) : s_(std::move(state)) {}

  // The events of one data payload (trimmed, never empty, never "[DONE]"), appended.
  void chunk(std::string_view payload, std::string& out);
  // The closing events, appended.
  void finish(std::string& out);
  // The failure that ends a stream the provider did not finish, appended.
  void fail(std::string_view message, bool final, std::string& out) {
    out += failed_responses_event(s_, message, final);
  }

  const ChatStreamState& state() const { return s_; }
  // How many chunks went through the scanner (the rest through the JSON tree).
  size_t scanned() const { return scanned_; }

 private:
  bool scan_chunk(std::string_view payload, std::string& out);

  ChatStreamState s_;
  std::string text_;  // a fragment with escapes, decoded
  size_t scanned_ = 0;
};

}  // namespace tw::codex::relay
