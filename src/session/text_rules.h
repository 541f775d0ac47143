// Rules over user texts: slash-command tags, compaction notices, time stamps and the
// tokenizer that turns a typed text back into segments.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "session/segments.h"

namespace tw::session {

std::optional<std::string> text_between(std::string_view s, std::string_view open, std::string_view close);
std::optional<std::string> command_text_from_tags(std::string_view text);
bool is_compact_notice(std::string_view text);
std::optional<int64_t> parse_timestamp_ms(std::string_view text);

using CommandNames = std::unordered_set<std::string>;
std::vector<UserSegmentWire> tokenize_user_text(std::string_view text, const CommandNames& known);

}  // namespace tw::session
