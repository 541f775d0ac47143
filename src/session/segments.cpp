// Writers of user message segments and content parts, and the texts the backend
// derives from a composed message.
#include <nlohmann/json.hpp>

#include "base/text/text.h"
#include "session/records.h"

namespace tw::session {
namespace detail {
namespace {

void segment_fields(ObjectWriter& w, const seg::Text& s, bool) { w.str("text", s.text); }
void segment_fields(ObjectWriter& w, const seg::File& s, bool snake) {
  w.str(snake ? "abs_path" : "absPath", s.abs_path);
  w.str("name", s.name);
  w.str("ext", s.ext);
}
void segment_fields(ObjectWriter& w, const seg::Cmd& s, bool) { w.str("name", s.name); }
void segment_fields(ObjectWriter& w, const seg::Image& s, bool snake) {
  w.str("mime", s.mime);
  w.str(snake ? "data_base64" : "dataBase64", s.data_base64);
}
void segment_fields(ObjectWriter& w, const seg::Audio& s, bool snake) {
  w.str(snake ? "abs_path" : "absPath", s.abs_path);
  w.str("name", s.name);
  w.u64(snake ? "duration_ms" : "durationMs", s.duration_ms);
  w.u64("bytes", s.bytes);
  w.str("transcript", s.transcript);
}
void segment_fields(ObjectWriter& w, const seg::WebElement& s, bool) {
  w.str("url", s.url);
  w.str("title", s.title);
  w.str("tag", s.tag);
  w.str("text", s.text);
  w.str("block", s.block);
}

template <class V>
void write_tagged(std::string& out, const V& value, bool snake) {
  std::visit(
      [&](const auto& s) {
        ObjectWriter w(out);
        w.str("kind", std::decay_t<decltype(s)>::kKind);
        segment_fields(w, s, snake);
        w.end();
      },
      value);
}

template <class V>
void write_tagged_list(std::string& out, const std::vector<V>& values, bool snake) {
  out += '[';
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) out += ',';
    write_tagged(out, values[i], snake);
  }
  out += ']';
}

}  // namespace

void write_segment(std::string& out, const Segment& segment, bool snake_case) {
  write_tagged(out, segment, snake_case);
}
void write_segments(std::string& out, const std::vector<Segment>& segments, bool snake_case) {
  write_tagged_list(out, segments, snake_case);
}

}  // namespace detail

std::string serialize_display_segment(const DisplaySegment& segment) {
  std::string out;
  detail::write_segment(out, segment, false);
  return out;
}
Json display_segment_to_value(const DisplaySegment& segment) {
  return detail::value_of(serialize_display_segment(segment));
}
std::string serialize_display_segments(const std::vector<DisplaySegment>& segments) {
  std::string out;
  detail::write_segments(out, segments, false);
  return out;
}
Json display_segments_to_value(const std::vector<DisplaySegment>& segments) {
  return detail::value_of(serialize_display_segments(segments));
}
std::string serialize_message_part(const MessagePart& part) {
  std::string out;
  detail::write_tagged(out, part, false);
  return out;
}
Json message_part_to_value(const MessagePart& part) {
  return detail::value_of(serialize_message_part(part));
}
std::string serialize_message_parts(const std::vector<MessagePart>& parts) {
  std::string out;
  detail::write_tagged_list(out, parts, false);
  return out;
}
std::string serialize_user_segment_wire(const UserSegmentWire& segment) {
  std::string out;
  detail::write_segment(out, segment, true);
  return out;
}
Json user_segment_wire_to_value(const UserSegmentWire& segment) {
  return detail::value_of(serialize_user_segment_wire(segment));
}

// Adjacent non-image segments merge into one text part, images split the text, and all
// web elements are described at the end of the last text part.
std::vector<MessagePart> message_parts_from_segments(const std::vector<DisplaySegment>& segments) {
  std::vector<MessagePart> parts;
  std::string buffer;
  std::vector<const seg::WebElement*> elements;
  for (const auto& segment : segments) {
    if (auto* t = std::get_if<seg::Text>(&segment)) {
      buffer += t->text;
    } else if (auto* f = std::get_if<seg::File>(&segment)) {
      buffer += "@" + f->abs_path + " ";
    } else if (auto* c = std::get_if<seg::Cmd>(&segment)) {
      buffer += "/" + c->name + " ";
    } else if (auto* a = std::get_if<seg::Audio>(&segment)) {
      buffer += a->transcript;
    } else if (auto* img = std::get_if<seg::Image>(&segment)) {
      if (!buffer.empty()) parts.emplace_back(seg::Text{std::exchange(buffer, {})});
      parts.emplace_back(*img);
    } else if (auto* we = std::get_if<seg::WebElement>(&segment)) {
      elements.push_back(we);
    }
  }
  if (!elements.empty()) {
    if (!buffer.empty()) buffer += "\n\n";
    buffer += "# Web page elements:";
    for (size_t i = 0; i < elements.size(); ++i) {
      buffer += i == 0 ? "\n" : "\n\n";
      buffer += "## Element " + std::to_string(i + 1) + "\n" + elements[i]->block;
    }
  }
  if (!buffer.empty()) parts.emplace_back(seg::Text{std::move(buffer)});
  return parts;
}

std::string segments_summary_text(const std::vector<DisplaySegment>& segments) {
  std::string out;
  for (const auto& segment : segments) {
    std::visit(
        [&](const auto& s) {
          using T = std::decay_t<decltype(s)>;
          if constexpr (std::is_same_v<T, seg::Text>) out += s.text;
          else if constexpr (std::is_same_v<T, seg::Image>) out += "[图片]";
          else if constexpr (std::is_same_v<T, seg::File>) out += "@" + s.abs_path;
          else if constexpr (std::is_same_v<T, seg::Cmd>) out += "/" + s.name;
          else if constexpr (std::is_same_v<T, seg::Audio>) out += s.transcript;
          else out += "[网页元素]";
        },
        segment);
  }
  return std::string(helpers::trim_ascii(out));
}

std::string segments_short_label(const std::vector<DisplaySegment>& segments) {
  std::string out;
  for (const auto& segment : segments) {
    std::visit(
        [&](const auto& s) {
          using T = std::decay_t<decltype(s)>;
          if constexpr (std::is_same_v<T, seg::Text>) out += s.text;
          else if constexpr (std::is_same_v<T, seg::File>) out += "@" + s.name;
          else if constexpr (std::is_same_v<T, seg::Cmd>) out += "/" + s.name;
          else if constexpr (std::is_same_v<T, seg::Image>) out += "[图片]";
          else if constexpr (std::is_same_v<T, seg::WebElement>) out += "[" + (s.title.empty() ? s.url : s.title) + "]";
        },
        segment);
  }
  return out;
}

}  // namespace tw::session
