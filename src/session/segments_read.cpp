// Strict readers of DisplaySegment, MessagePart and UserSegmentWire: internally tagged
// by `kind` (anywhere in the object), or an array whose first element is the tag.
#include <nlohmann/json.hpp>

#include "base/json/json.h"
#include "session/segment_reader.h"

namespace tw::session {
namespace detail {

namespace {

using json::Error;
using json::Kind;
using json::Node;

constexpr std::string_view kSegmentKinds[] = {"text", "file", "cmd", "image", "audio", "web_element"};
constexpr std::string_view kPartKinds[] = {"text", "image"};
constexpr std::string_view kVariantNames[] = {"Text", "File", "Cmd", "Image", "Audio", "WebElement"};

enum class FieldType { kString, kU64 };
struct FieldSpec {
  std::string_view camel;
  std::string_view snake;
  FieldType type = FieldType::kString;
};

// Field keys of each segment variant, in declaration order.
const std::vector<FieldSpec>& fields_of(size_t variant) {
  static const std::vector<FieldSpec> kFields[] = {
      {{"text", "text"}},
      {{"absPath", "abs_path"}, {"name", "name"}, {"ext", "ext"}},
      {{"name", "name"}},
      {{"mime", "mime"}, {"dataBase64", "data_base64"}},
      {{"absPath", "abs_path"}, {"name", "name"}, {"durationMs", "duration_ms", FieldType::kU64},
       {"bytes", "bytes", FieldType::kU64}, {"transcript", "transcript"}},
      {{"url", "url"}, {"title", "title"}, {"tag", "tag"}, {"text", "text"}, {"block", "block"}},
  };
  return kFields[variant];
}

struct FieldValue {
  std::string s;
  uint64_t u = 0;
};

Segment build(size_t variant, std::vector<FieldValue>& f) {
  switch (variant) {
    case 0: return seg::Text{std::move(f[0].s)};
    case 1: return seg::File{std::move(f[0].s), std::move(f[1].s), std::move(f[2].s)};
    case 2: return seg::Cmd{std::move(f[0].s)};
    case 3: return seg::Image{std::move(f[0].s), std::move(f[1].s)};
    case 4: return seg::Audio{std::move(f[0].s), std::move(f[1].s), f[2].u, f[3].u, std::move(f[4].s)};
    default: return seg::WebElement{std::move(f[0].s), std::move(f[1].s), std::move(f[2].s), std::move(f[3].s), std::move(f[4].s)};
  }
}

FieldValue read_field(const Node& v, FieldType type) {
  FieldValue out;
  if (type == FieldType::kString) out.s = json::as_string(v);
  else out.u = json::as_u64(v);
  return out;
}

size_t read_tag(const Node& v, const SegmentGrammar& g) {
  std::span<const std::string_view> names =
      g.part ? std::span<const std::string_view>(kPartKinds) : std::span<const std::string_view>(kSegmentKinds);
  if (v.kind == Kind::kString) {
    for (size_t k = 0; k < names.size(); ++k) {
      if (names[k] == v.str) return g.part ? (k == 0 ? 0 : 3) : k;
    }
    throw Error("unknown variant `" + v.str + "`, " + json::expected_one_of(names), v.end);
  }
  if (g.source == TagSource::kBuffered && v.kind == Kind::kUnsigned) {
    if (v.u < names.size()) return g.part ? (v.u == 0 ? 0 : 3) : static_cast<size_t>(v.u);
    json::fail_invalid_value(v, "variant index 0 <= i < " + std::to_string(names.size()));
  }
  json::fail_invalid_type(v, "variant identifier");
}

}  // namespace

Segment read_segment(const Node& v, const SegmentGrammar& g) {
  if (v.kind != Kind::kObject && v.kind != Kind::kArray) {
    json::fail_invalid_type(v, std::string("internally tagged enum ") + std::string(g.type_name));
  }
  if (v.kind == Kind::kArray) {
    if (v.items.empty()) throw Error("missing field `kind`", v.end);
    size_t variant = read_tag(v.items[0], g);
    const auto& specs = fields_of(variant);
    std::vector<FieldValue> values;
    size_t given = v.items.size() - 1;
    for (size_t k = 0; k < specs.size(); ++k) {
      if (k >= given) {
        throw Error("invalid length " + std::to_string(given) + ", expected struct variant " +
                        std::string(g.type_name) + "::" + std::string(kVariantNames[variant]) + " with " +
                        std::to_string(specs.size()) + (specs.size() == 1 ? " element" : " elements"),
                    v.end);
      }
      values.push_back(read_field(v.items[k + 1], specs[k].type));
    }
    if (given > specs.size()) {
      throw Error("invalid length " + std::to_string(given) + ", expected " + std::to_string(specs.size()) +
                      (specs.size() == 1 ? " element in sequence" : " elements in sequence"),
                  v.end);
    }
    return build(variant, values);
  }
  // Object form: the tag may stand anywhere, so the other members wait until it is known.
  std::optional<size_t> variant;
  std::vector<const json::Member*> held;
  for (const auto& m : v.members) {
    if (m.key == "kind") {
      if (variant) throw Error("duplicate field `kind`", m.colon);
      variant = read_tag(m.value, g);
    } else {
      held.push_back(&m);
    }
  }
  if (!variant) throw Error("missing field `kind`", v.end);
  const auto& specs = fields_of(*variant);
  std::vector<FieldValue> values(specs.size());
  std::vector<bool> seen(specs.size(), false);
  for (const json::Member* m : held) {
    for (size_t k = 0; k < specs.size(); ++k) {
      if (m->key != (g.snake_case ? specs[k].snake : specs[k].camel)) continue;
      if (seen[k]) throw Error("duplicate field `" + m->key + "`", m->colon);
      seen[k] = true;
      values[k] = read_field(m->value, specs[k].type);
      break;
    }
  }
  for (size_t k = 0; k < specs.size(); ++k) {
    if (!seen[k]) {
      throw Error("missing field `" + std::string(g.snake_case ? specs[k].snake : specs[k].camel) + "`", v.end);
    }
  }
  return build(*variant, values);
}

}  // namespace detail

namespace {

using detail::SegmentGrammar;

SegmentGrammar display_grammar(TagSource source) { return {"DisplaySegment", false, false, source}; }
SegmentGrammar part_grammar(TagSource source) { return {"MessagePart", false, true, source}; }

MessagePart to_part(Segment s) {
  if (auto* t = std::get_if<seg::Text>(&s)) return std::move(*t);
  return std::get<seg::Image>(std::move(s));
}

template <class F>
auto rethrow(F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const json::Error& e) {
    throw ReadError(e.what());
  }
}

}  // namespace

DisplaySegment deserialize_display_segment_text(std::string_view text) {
  return rethrow([&] {
    return json::read_text(text, [](const json::Node& n) { return detail::read_segment(n, display_grammar(TagSource::kText)); });
  });
}
DisplaySegment deserialize_display_segment(const Json& value, TagSource source) {
  return rethrow([&] { return detail::read_segment(json::from_value(value), display_grammar(source)); });
}
MessagePart deserialize_message_part_text(std::string_view text) {
  return rethrow([&] {
    return json::read_text(text, [](const json::Node& n) { return to_part(detail::read_segment(n, part_grammar(TagSource::kText))); });
  });
}
MessagePart deserialize_message_part(const Json& value, TagSource source) {
  return rethrow([&] { return to_part(detail::read_segment(json::from_value(value), part_grammar(source))); });
}
std::vector<DisplaySegment> deserialize_display_segments_text(std::string_view text) {
  return rethrow([&] {
    return json::read_text(text, [](const json::Node& n) {
      return json::as_list(n, [](const json::Node& e) { return detail::read_segment(e, display_grammar(TagSource::kText)); });
    });
  });
}
std::vector<DisplaySegment> deserialize_display_segments(const Json& value, TagSource source) {
  return rethrow([&] {
    return json::as_list(json::from_value(value), [&](const json::Node& e) { return detail::read_segment(e, display_grammar(source)); });
  });
}
std::vector<MessagePart> deserialize_message_parts_text(std::string_view text) {
  return rethrow([&] {
    return json::read_text(text, [](const json::Node& n) {
      return json::as_list(n, [](const json::Node& e) { return to_part(detail::read_segment(e, part_grammar(TagSource::kText))); });
    });
  });
}
std::vector<MessagePart> deserialize_message_parts(const Json& value, TagSource source) {
  return rethrow([&] {
    return json::as_list(json::from_value(value), [&](const json::Node& e) { return to_part(detail::read_segment(e, part_grammar(source))); });
  });
}

}  // namespace tw::session
