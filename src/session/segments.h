// User message segments. DisplaySegment (camel-case keys, live messages) and
// UserSegmentWire (snake-case keys, sidecar and history) are the same six variants with
// the same fields, so they share one C++ type; only their JSON writers and readers differ.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace tw::session {

using Json = nlohmann::json;

namespace seg {
struct Text { static constexpr std::string_view kKind = "text"; std::string text; bool operator==(const Text&) const = default; };
struct File { static constexpr std::string_view kKind = "file"; std::string abs_path; std::string name; std::string ext; bool operator==(const File&) const = default; };
struct Cmd { static constexpr std::string_view kKind = "cmd"; std::string name; bool operator==(const Cmd&) const = default; };
struct Image { static constexpr std::string_view kKind = "image"; std::string mime; std::string data_base64; bool operator==(const Image&) const = default; };
struct Audio { static constexpr std::string_view kKind = "audio"; std::string abs_path; std::string name; uint64_t duration_ms = 0; uint64_t bytes = 0; std::string transcript; bool operator==(const Audio&) const = default; };
struct WebElement { static constexpr std::string_view kKind = "web_element"; std::string url; std::string title; std::string tag; std::string text; std::string block; bool operator==(const WebElement&) const = default; };
}  // namespace seg

using Segment = std::variant<seg::Text, seg::File, seg::Cmd, seg::Image, seg::Audio, seg::WebElement>;
using DisplaySegment = Segment;
using UserSegmentWire = Segment;
using MessagePart = std::variant<seg::Text, seg::Image>;

// Writers (never fail). *_text is compact JSON; *_value the same members as a value.
std::string serialize_display_segment(const DisplaySegment& segment);
Json display_segment_to_value(const DisplaySegment& segment);
std::string serialize_display_segments(const std::vector<DisplaySegment>& segments);
Json display_segments_to_value(const std::vector<DisplaySegment>& segments);
std::string serialize_message_part(const MessagePart& part);
Json message_part_to_value(const MessagePart& part);
std::string serialize_message_parts(const std::vector<MessagePart>& parts);
std::string serialize_user_segment_wire(const UserSegmentWire& segment);
Json user_segment_wire_to_value(const UserSegmentWire& segment);

// Readers. On failure they throw ReadError whose what() is the serde-style message
// ("missing field `kind`", "unknown variant `x`, expected one of ...").
class ReadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Where a tagged value comes from decides which tag forms are accepted: JSON text and
// parsed values take only a string tag; buffered content (a companion device's request)
// also takes the variant's position as an unsigned integer.
enum class TagSource { kText, kValue, kBuffered };

DisplaySegment deserialize_display_segment_text(std::string_view json_text);
DisplaySegment deserialize_display_segment(const Json& value, TagSource source = TagSource::kValue);
MessagePart deserialize_message_part_text(std::string_view json_text);
MessagePart deserialize_message_part(const Json& value, TagSource source = TagSource::kValue);
std::vector<DisplaySegment> deserialize_display_segments_text(std::string_view json_text);
std::vector<DisplaySegment> deserialize_display_segments(const Json& value, TagSource source = TagSource::kValue);
std::vector<MessagePart> deserialize_message_parts_text(std::string_view json_text);
std::vector<MessagePart> deserialize_message_parts(const Json& value, TagSource source = TagSource::kValue);

// A JSON text given to a value reader would be read as one JSON string: refused at
// compile time (use the *_text readers).
void deserialize_display_segment(const char*, TagSource = TagSource::kValue) = delete;
void deserialize_message_part(const char*, TagSource = TagSource::kValue) = delete;
void deserialize_display_segments(const char*, TagSource = TagSource::kValue) = delete;
void deserialize_message_parts(const char*, TagSource = TagSource::kValue) = delete;

// The texts the backend derives from a composed message (the same rules the composer
// uses): the parts handed to the agent, the plain summary text, and the short label
// shown for a message the window did not compose.
std::vector<MessagePart> message_parts_from_segments(const std::vector<DisplaySegment>& segments);
std::string segments_summary_text(const std::vector<DisplaySegment>& segments);
std::string segments_short_label(const std::vector<DisplaySegment>& segments);

}  // namespace tw::session
