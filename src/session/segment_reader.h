// The one tagged-union reader behind DisplaySegment, MessagePart and UserSegmentWire.
#pragma once

#include <string_view>

#include "base/json/json.h"
#include "session/segments.h"

namespace tw::session::detail {

struct SegmentGrammar {
  std::string_view type_name;  // "DisplaySegment", "MessagePart", "UserSegmentWire"
  bool snake_case = false;     // UserSegmentWire keys
  bool part = false;           // only the text and image variants
  TagSource source = TagSource::kValue;
};

// Throws json::Error with the serde-style message.
Segment read_segment(const json::Node& v, const SegmentGrammar& grammar);

}  // namespace tw::session::detail
