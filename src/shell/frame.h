// Reading one command-call frame from the page. Pure: the server hands in the bytes of a
// WebSocket message and gets a call to deliver or the error to answer.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace tw::shell {

// Deeper frames are refused before a tree of that depth exists: copying, printing or
// freeing one recurses once per level, and a few ten thousand levels overflow the stack.
inline constexpr size_t kMaxFrameDepth = 256;

struct CallFrame {
  nlohmann::json id;  // echoed in the answer; null when the frame had none
  std::string cmd;
  nlohmann::json args;  // an empty object when the frame had none
  std::optional<std::string> bytes;  // the raw body of a binary frame
};

struct FrameError {
  nlohmann::json id;
  std::string text;
};

// Text frames carry {"id","cmd","args"}; binary frames carry a 4-byte big-endian header
// length, that JSON header, then the raw body.
std::variant<CallFrame, FrameError> read_call_frame(std::string_view data, bool binary);

}  // namespace tw::shell
