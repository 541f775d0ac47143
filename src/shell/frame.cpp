#include "shell/frame.h"

#include "base/json/json.h"
#include "base/json/repeated_key.h"

namespace tw::shell {

using Json = nlohmann::json;

namespace {

// nlohmann's tree keeps only the last of two equal keys, so a caller's mistake would be
// stored silently. An argument's value holding a repeat does not read, as the strict
// record readers refuse one ("duplicate field"); an argument named twice has no reader to
// blame, so the call itself is refused.
std::optional<std::string> repeat_text(const json::RepeatedKey& r, const std::string& cmd) {
  const std::string dup = "duplicate field `" + r.key + "`";
  if (r.path.empty()) return "malformed call: " + dup;
  if (r.path[0] != "args") return std::nullopt;  // inside the id, which is only echoed
  if (r.path.size() == 1) return "invalid input: " + dup + " in the arguments of command `" + cmd + "`";
  return "invalid args `" + r.path[1] + "` for command `" + cmd + "`: " + dup;
}

}  // namespace

std::variant<CallFrame, FrameError> read_call_frame(std::string_view data, bool binary) {
  std::string_view text = data;
  std::optional<std::string> bytes;
  if (binary) {
    if (data.size() < 4) return FrameError{nullptr, "malformed call: short binary frame"};
    uint32_t len = (uint32_t(uint8_t(data[0])) << 24) | (uint32_t(uint8_t(data[1])) << 16) |
                   (uint32_t(uint8_t(data[2])) << 8) | uint32_t(uint8_t(data[3]));
    if (len > data.size() - 4) return FrameError{nullptr, "malformed call: bad header length"};
    text = data.substr(4, len);
    bytes = std::string(data.substr(4 + len));
  }
  Json header;
  std::optional<json::RepeatedKey> repeated;
  try {
    header = json::parse_bounded(text, kMaxFrameDepth, &repeated);
  } catch (const json::Error& e) {
    if (e.message() == "recursion limit exceeded") {
      return FrameError{nullptr, "malformed call: nested deeper than " + std::to_string(kMaxFrameDepth) + " levels"};
    }
    return FrameError{nullptr, "malformed call: not JSON"};
  }
  if (!header.is_object()) return FrameError{nullptr, "malformed call: not an object"};
  CallFrame call;
  if (auto id = header.find("id"); id != header.end()) call.id = std::move(*id);
  auto cmd = header.find("cmd");
  if (cmd == header.end() || !cmd->is_string()) {
    return FrameError{std::move(call.id), "malformed call: missing command name"};
  }
  call.cmd = cmd->get<std::string>();
  if (repeated) {
    if (auto refused = repeat_text(*repeated, call.cmd)) return FrameError{std::move(call.id), std::move(*refused)};
  }
  auto args = header.find("args");
  call.args = args == header.end() ? Json::object() : std::move(*args);
  call.bytes = std::move(bytes);
  return call;
}

}  // namespace tw::shell
