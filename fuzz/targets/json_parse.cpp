// tw::json::parse and parse_prefix: never crash, and on input nlohmann judges accept or
// refuse the same way (apart from our nesting limit).
#include <nlohmann/json.hpp>

#include "base/json/json.h"
#include "fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto text = tw::fuzz::as_text(data, size);
  bool ours = true;
  bool too_deep = false;
  try {
    tw::json::parse(text);
  } catch (const tw::json::Error& e) {
    ours = false;
    too_deep = e.message().find("recursion limit") != std::string::npos;
  }
  try {
    auto p = tw::json::parse_prefix(text);
    // A whole text that parses has nothing trailing.
    if (ours) TW_FUZZ_CHECK(!p.trailing, "parse accepted what parse_prefix sees trailing text in");
  } catch (const tw::json::Error&) {
    TW_FUZZ_CHECK(!ours, "parse_prefix refused what parse accepted");
  }
  // nlohmann stops at a NUL byte as at the end of a C string ("1 \0x" passes); JSON has
  // no such rule, so only texts without one are compared.
  if (!too_deep && text.find('\0') == std::string_view::npos) {
    bool theirs = nlohmann::json::accept(text);
    TW_FUZZ_CHECK(ours == theirs, ours ? "accepted what nlohmann refuses" : "refused what nlohmann accepts");
  }
  return 0;
}
