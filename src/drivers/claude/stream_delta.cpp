// The text and thinking deltas of a streamed turn, read without a tree of owned values.
// They are nearly every line a turn writes, and building an nlohmann tree for each one
// was most of the reader's time. Anything that is not a plain delta goes to the tree
// mapping, which stays the one definition of what a line means.
#include <cstring>
#include <memory>

#include <simdjson.h>

#include "drivers/claude/wire.h"

namespace tw::claude {

namespace ev = session::ev;
namespace dom = simdjson::dom;

namespace {

// Deltas are short; a longer line is left to the tree mapping so that the parser kept by
// each thread stays small.
constexpr size_t kMaxDeltaLine = 64u << 10;

// The tree reader keeps the last of repeated keys; so does this.
std::optional<dom::element> last_field(dom::element value, std::string_view key) {
  dom::object object;
  if (value.get(object) != simdjson::SUCCESS) return std::nullopt;
  std::optional<dom::element> found;
  for (auto member : object) {
    if (member.key == key) found = member.value;
  }
  return found;
}

std::optional<std::string_view> last_string(dom::element value, std::string_view key) {
  auto v = last_field(value, key);
  std::string_view s;
  if (!v || v->get(s) != simdjson::SUCCESS) return std::nullopt;
  return s;
}

struct ThreadParser {
  dom::parser parser;
  std::unique_ptr<char[]> buffer{new char[kMaxDeltaLine + simdjson::SIMDJSON_PADDING]};
};

}  // namespace

std::optional<DisplayEvent> claude_stream_delta(std::string_view line) {
  if (line.size() > kMaxDeltaLine) return std::nullopt;
  // Cheap refusals first: most other lines never reach the parser.
  if (line.find("\"stream_event\"") == std::string_view::npos) return std::nullopt;
  // A \u escape may stand for half a surrogate pair, which the two readers take
  // differently; such a line is the tree mapping's.
  if (line.find("\\u") != std::string_view::npos) return std::nullopt;

  thread_local ThreadParser state;
  std::memcpy(state.buffer.get(), line.data(), line.size());
  std::memset(state.buffer.get() + line.size(), 0, simdjson::SIMDJSON_PADDING);
  dom::element doc;
  // Whatever the parser refuses (numbers beyond 64 bits, say) the tree reader may accept.
  if (state.parser.parse(state.buffer.get(), line.size(), false).get(doc) != simdjson::SUCCESS) return std::nullopt;

  if (last_string(doc, "type") != "stream_event") return std::nullopt;
  auto event = last_field(doc, "event");
  if (!event || last_string(*event, "type") != "content_block_delta") return std::nullopt;
  auto delta = last_field(*event, "delta");
  if (!delta) return std::nullopt;
  auto delta_type = last_string(*delta, "type");
  if (!delta_type) return std::nullopt;

  std::optional<std::string> parent;
  if (auto p = last_string(doc, "parent_tool_use_id"); p && !p->empty()) parent.emplace(*p);
  if (*delta_type == "text_delta") {
    if (auto text = last_string(*delta, "text")) return ev::AssistantDelta{std::string(*text), std::move(parent)};
  } else if (*delta_type == "thinking_delta") {
    if (auto thinking = last_string(*delta, "thinking"); thinking && !thinking->empty()) {
      return ev::ThinkingDelta{std::string(*thinking), std::move(parent)};
    }
  }
  return std::nullopt;
}

}  // namespace tw::claude
