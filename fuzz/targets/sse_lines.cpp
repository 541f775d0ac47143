// http::SseLineReader: the input fed in chunks cut at 0xff bytes, with a small line limit
// so the dropping path is reached; every line it gives is valid UTF-8 without a line feed.
#include <nlohmann/json.hpp>

#include "base/http/http.h"
#include "fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto text = tw::fuzz::as_text(data, size);
  tw::http::SseLineReader reader(64);
  auto check = [](std::string_view line) {
    TW_FUZZ_CHECK(line.find('\n') == std::string_view::npos, "a line holds a line feed");
    try {
      nlohmann::json(std::string(line)).dump();  // refuses invalid UTF-8
    } catch (const nlohmann::json::type_error&) {
      tw::fuzz::fail("a line is not valid UTF-8");
    }
  };
  while (!text.empty()) {
    auto [chunk, rest] = tw::fuzz::cut(text, "\xff");
    reader.feed(chunk, check);
    if (chunk.size() == text.size()) break;
    text = rest;
  }
  return 0;
}
