// Helpers shared by the plugin files of this room; not part of kimi.h.
#pragma once

#include <string>
#include <string_view>

#include "base/json/json.h"
#include "drivers/kimi/plugins/plugins.h"

namespace tw::kimi::detail {

// The value as nlohmann's tree; members keep document order, a repeated key keeps the last.
OrderedJson to_ordered(const json::Node& v);
Json to_json(const json::Node& v);
// Reads a whole file; Io "read {}: {}" on failure or text that is not UTF-8.
std::string read_text_file(const fs::path& p);
// The path as text, bytes that are not UTF-8 replaced by U+FFFD.
std::string path_text(const fs::path& p);

}  // namespace tw::kimi::detail
