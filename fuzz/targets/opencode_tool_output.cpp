// opencode: tool results in OpenCode's tagged forms (read, listing, skill) cleaned for
// display, and tool inputs normalised (the input's JSON after the first line's name).
#include <nlohmann/json.hpp>

#include "drivers/opencode/opencode.h"
#include "fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto text = tw::fuzz::as_text(data, size);
  tw::opencode::clean_opencode_read_output(text);
  tw::opencode::clean_opencode_skill_output(text);
  tw::opencode::opencode_listing_lines(text);
  if (auto inner = tw::opencode::extract_tagged_text(text, "content")) {
    TW_FUZZ_CHECK(inner->size() <= text.size(), "tagged text longer than its source");
  }
  auto [name, rest] = tw::fuzz::cut(text, "\n");
  auto input = nlohmann::json::parse(rest, nullptr, false);
  if (!input.is_discarded()) tw::opencode::normalize_opencode_tool(name, input);
  return 0;
}
