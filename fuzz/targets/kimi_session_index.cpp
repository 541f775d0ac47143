// kimi: Kimi Code's session_index.jsonl, read from a home of our own.
#include <cstdlib>

#include "drivers/kimi/kimi.h"
#include "fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto home = [] {
    auto h = tw::fuzz::scratch_dir() / "kimi-home";
    std::filesystem::create_directories(h / "sessions" / "g" / "s1");
    setenv("KIMI_CODE_HOME", h.c_str(), 1);
    return h;
  }();
  tw::fuzz::write_file(home / "session_index.jsonl", tw::fuzz::as_text(data, size));
  tw::kimi::read_kimi_session_index("s1");
  tw::kimi::read_kimi_session_index("s2");
  return 0;
}
