#include "shell/frame.h"

#include <set>

#include "base/json/json.h"

namespace tw::shell {

using Json = nlohmann::json;

namespace {

// Arguments whose owners read them as strict records, which refuse a member named twice.
// nlohmann's tree keeps only the last of two equal keys, so for the few commands that
// carry such a record the frame's text is read once more, every member kept; no other
// call pays for it.
struct RecordArg {
  std::string_view cmd;
  std::string_view arg;
};
constexpr RecordArg kRecordArgs[] = {{"update_model_provider", "modelMap"}};

// The member the tree kept: the last of that name.
const json::Node* kept_member(const json::Node& object, std::string_view key) {
  if (object.kind != json::Kind::kObject) return nullptr;
  const json::Node* kept = nullptr;
  for (const auto& m : object.members) {
    if (m.key == key) kept = &m.value;
  }
  return kept;
}

// The first key that one object at or inside `v` names twice.
std::optional<std::string> repeated_key(const json::Node& v) {
  if (v.kind == json::Kind::kObject) {
    std::set<std::string_view> seen;
    for (const auto& m : v.members) {
      if (!seen.insert(m.key).second) return m.key;
    }
    for (const auto& m : v.members) {
      if (auto r = repeated_key(m.value)) return r;
    }
  } else if (v.kind == json::Kind::kArray) {
    for (const auto& item : v.items) {
      if (auto r = repeated_key(item)) return r;
    }
  }
  return std::nullopt;
}

std::optional<std::string> repeated_in_argument(std::string_view text, std::string_view arg) {
  json::Node root;
  try {
    root = json::parse(text);
  } catch (const json::Error&) {
    return std::nullopt;  // what our reader refuses (deeper nesting) the tree already holds once
  }
  const json::Node* args = kept_member(root, "args");
  const json::Node* value = args ? kept_member(*args, arg) : nullptr;
  return value ? repeated_key(*value) : std::nullopt;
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
  try {
    header = json::parse_bounded(text, kMaxFrameDepth);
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
  for (const RecordArg& r : kRecordArgs) {
    if (call.cmd != r.cmd) continue;
    if (auto key = repeated_in_argument(text, r.arg)) {
      return FrameError{std::move(call.id), "invalid args `" + std::string(r.arg) + "` for command `" + call.cmd +
                                                "`: duplicate field `" + *key + "`"};
    }
  }
  auto args = header.find("args");
  call.args = args == header.end() ? Json::object() : std::move(*args);
  call.bytes = std::move(bytes);
  return call;
}

}  // namespace tw::shell
