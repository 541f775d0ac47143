// app::parse_launch_options on an argument vector cut at NUL bytes.
#include "app/app.h"
#include "base/core/core.h"
#include "fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto text = tw::fuzz::as_text(data, size);
  std::vector<std::string> argv{"tarnwheel"};
  while (!text.empty()) {
    auto [head, rest] = tw::fuzz::cut(text, std::string_view("\0", 1));
    argv.emplace_back(head);
    if (head.size() == text.size()) break;
    text = rest;
  }
  try {
    tw::app::parse_launch_options(argv);
  } catch (const tw::AppError&) {
  }
  return 0;
}
