// pi: the RPC byte stream cut into lines (chunks cut at 0xff bytes), each event mapped.
#include <nlohmann/json.hpp>

#include "base/core/core.h"
#include "drivers/pi/pi.h"
#include "fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto text = tw::fuzz::as_text(data, size);
  tw::pi::PiLineDecoder decoder(4096);
  while (!text.empty()) {
    auto [chunk, rest] = tw::fuzz::cut(text, "\xff");
    try {
      for (auto& line : decoder.push(chunk)) {
        if (auto* v = std::get_if<nlohmann::json>(&line)) {
          tw::pi::map_pi_event(*v);
          tw::pi::pi_request_id(*v);
        }
      }
    } catch (const tw::AppError&) {
    }
    if (chunk.size() == text.size()) break;
    text = rest;
  }
  return 0;
}
